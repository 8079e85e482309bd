// The help screens of the commands.
#pragma once

#include <string_view>

#include "cli_definition.h"
#include "styled.h"

namespace vellorand::cli {

// The whole screen of `command`, ending in one newline.
Styled help_screen(const CommandDef& command, std::string_view program);

// "[possible values: fd, sys, no, tee-sys]", the values styled as `values`.
Styled possible_values_note(Style values);

}  // namespace vellorand::cli
