// How arguments and usage lines are written in help and in error messages.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "cli/args/arg_spec.h"
#include "cli/args/command_view.h"

namespace pelk::cli {

// "--timeout <TIMEOUT>", "-L <SPEC>", "--sudo", "<HOST>", "[QUERY]", "<COMMAND>...". A positional is
// bracketed by its own required setting unless `required` says otherwise.
std::string arg_display(const ArgSpec& arg, std::optional<bool> required = std::nullopt);

// The full usage line without its "Usage: " title, as help shows it.
std::string help_usage(const CommandView& view);

// The usage line for an error: the arguments that were used (and are missing) spelled out. With
// nothing used it is the full usage line.
std::string usage_for(const CommandView& view, std::span<const ArgSpec* const> used);

}  // namespace pelk::cli
