// Endpoints of the upload library, the shared source, export jobs and history.
#include "host/handler.h"

namespace tarnwick {

void Handler::handle_source_status() { send_error(404, "not found"); }
void Handler::handle_upload_library() { send_error(404, "not found"); }
void Handler::handle_history() { send_error(404, "not found"); }
void Handler::handle_generate_status() { send_error(404, "not found"); }
void Handler::handle_generate_start() { send_error(404, "not found"); }
void Handler::handle_source_upload() { send_error(404, "not found"); }
void Handler::serve_output() { send_error(404, "not found"); }
void Handler::handle_generate() { send_error(404, "not found"); }

}  // namespace tarnwick
