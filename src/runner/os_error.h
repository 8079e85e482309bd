// The text of an operating system error number, as messages show it.
#pragma once

#include <string>
#include <system_error>

namespace vellorand {

// "Resource temporarily unavailable (os error 11)".
inline std::string os_error_text(int number) {
  return std::system_category().message(number) + " (os error " +
         std::to_string(number) + ")";
}

}  // namespace vellorand
