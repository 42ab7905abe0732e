#include "engine/ssh/auth_password.h"

#include <fmt/format.h>

#include "core/text/utf8.h"
#include "engine/ssh/auth_identities.h"

namespace pelk {

Error second_factor_error(const Host& host, std::string_view prompt) {
  return Error{ErrorCode::Auth,
               fmt::format("{}@{}:{} asks for \"{}\" (a second factor / one-time code); pelk answers only password "
                           "prompts",
                           host.user, host.host, host.port, utf8::trim_space(prompt)),
               fmt::format("use key auth instead (`pelk key gen k && pelk key deploy {} k` from a working login, or "
                           "add the user's key with `pelk host edit {} --key PATH`); do not guess codes",
                           host.alias, host.alias)};
}

asio::awaitable<Result<std::optional<std::string>>> authenticate_with_password(ssh::Connection& conn,
                                                                               std::string_view password,
                                                                               AuthTrail& trail) {
  auto answer = co_await conn.auth_password(std::string(password));
  if (!answer) co_return fail(map_ssh_error(answer.error()));
  trail.tried.push_back("password");
  if (*answer == ssh::AuthStatus::Success) co_return std::optional<std::string>("password");
  trail.refused(co_await conn.auth_methods());
  co_return std::optional<std::string>();
}

asio::awaitable<Result<std::optional<std::string>>> authenticate_with_keyboard(ssh::Connection& conn,
                                                                               const Host& host,
                                                                               std::string_view password,
                                                                               AuthTrail& trail) {
  trail.tried.push_back("keyboard-interactive");
  int rounds = 0;
  bool gave_up = false;  // the round limit, not an error of the login
  std::optional<Error> unanswered;
  ssh::KeyboardResponder responder =
      [&](const ssh::KeyboardChallenge& challenge) -> asio::awaitable<Result<std::vector<std::string>>> {
    if (rounds == kKeyboardInteractiveRounds) {
      gave_up = true;
      co_return fail(ErrorCode::Auth, "keyboard-interactive: too many rounds");
    }
    ++rounds;
    std::vector<std::string> answers;
    for (const auto& prompt : challenge.prompts) {
      auto answer = answer_keyboard_prompt(prompt.text, prompt.echo, host.user, password);
      if (!answer) {
        unanswered = second_factor_error(host, prompt.text);
        co_return fail(*unanswered);
      }
      answers.push_back(std::move(*answer));
    }
    co_return answers;
  };
  auto outcome = co_await conn.auth_keyboard_interactive(responder);
  if (unanswered) co_return fail(*unanswered);
  if (gave_up) co_return std::optional<std::string>();
  if (!outcome) co_return fail(map_ssh_error(outcome.error()));
  if (*outcome == ssh::AuthStatus::Success) co_return std::optional<std::string>("keyboard-interactive");
  co_return std::optional<std::string>();
}

}  // namespace pelk
