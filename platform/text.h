#pragma once
// UTF-8 text to and from the UTF-16 of the wide Windows APIs. Only the Windows build has it:
// elsewhere paths, arguments and the environment already are UTF-8 bytes.
#ifdef _WIN32
#include <string>
#include <string_view>

namespace tarnwick::platform {

// Invalid sequences become U+FFFD.
std::wstring wide_from_utf8(std::string_view text);
std::string utf8_from_wide(std::wstring_view text);

}  // namespace tarnwick::platform
#endif
