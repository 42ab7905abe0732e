// Closed vocabularies that travel by name in JSON: a string, or an object whose single key is the name
// and whose value is null. Declared in value order; the names are the wire form.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace pelk {

// A background job's or an operation's run state.
enum class RunState : std::uint8_t { Running, Exited, Killed, Lost };
// How much a finding of the health judge matters.
enum class Severity : std::uint8_t { Info, Warning, Critical };
// What an interactive session is doing.
enum class SessionState : std::uint8_t { Running, WaitingInput, Quiet, Exited, Disconnected };
// The kind of prompt a session shows.
enum class PromptKind : std::uint8_t { Password, Confirm, Shell, Repl, Pager, Input };
// Where a self-update stands.
enum class UpdatePhase : std::uint8_t { Idle, Checking, Downloading, Installing, Installed, Error, NotWritable, Disabled };

std::span<const std::string_view> json_enum_names(std::type_identity<RunState>);
std::span<const std::string_view> json_enum_names(std::type_identity<Severity>);
std::span<const std::string_view> json_enum_names(std::type_identity<SessionState>);
std::span<const std::string_view> json_enum_names(std::type_identity<PromptKind>);
std::span<const std::string_view> json_enum_names(std::type_identity<UpdatePhase>);

}  // namespace pelk
