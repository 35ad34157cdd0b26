#include "tests/support/test_util.h"

#include "store/atomic_file.h"
#include "store/crypto.h"
#include "store/datastore.h"

namespace tarnwick {
namespace test {

Json test_config(const std::filesystem::path& data_dir) {
  Json config = Json::object();
  config["version"] = 1;
  config["dataDir"] = path_to_utf8(data_dir);
  config["appSecret"] = b64_encode(random_bytes(32));
  config["fileMasterKey"] = b64_encode(random_bytes(32));
  return config;
}

}  // namespace test

std::filesystem::path write_temp_file(const std::filesystem::path& path, std::string_view data) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  write_whole_file(path, data);
  return path;
}

}  // namespace tarnwick
