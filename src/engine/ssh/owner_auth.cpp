// The owner's side of authentication: one attempt at a time, each call repeated while
// libssh answers SSH_AUTH_AGAIN.
#include "engine/ssh/session_owner.h"
#include "engine/ssh/ssh_prefix.h"

namespace pelk::ssh {

void SessionOwner::queue_auth(std::function<int(ssh_session)> call, Reply<AuthStep> reply) {
  if (closed()) {
    reply.set(pelk::fail(closed_error()));
    return;
  }
  auths_.push_back(AuthOp{std::move(call), std::nullopt, false, std::move(reply)});
  schedule_pass();
}

void SessionOwner::queue_kbdint(std::optional<std::vector<std::string>> answers, Reply<AuthStep> reply) {
  if (closed()) {
    reply.set(pelk::fail(closed_error()));
    return;
  }
  auths_.push_back(AuthOp{nullptr, std::move(answers), true, std::move(reply)});
  schedule_pass();
}

void SessionOwner::step_auth() {
  while (!auths_.empty() && !closed()) {
    AuthOp& op = auths_.front();
    int rc;
    if (op.kbdint) {
      if (op.kbd_answers) {
        for (std::size_t i = 0; i < op.kbd_answers->size(); ++i) {
          ssh_userauth_kbdint_setanswer(session_, static_cast<unsigned>(i), (*op.kbd_answers)[i].c_str());
        }
        op.kbd_answers.reset();  // set once, before the first call of this round
      }
      rc = ssh_userauth_kbdint(session_, nullptr, nullptr);
    } else {
      rc = op.call(session_);
    }
    if (rc == SSH_AUTH_AGAIN) return;
    AuthStep step;
    switch (rc) {
      case SSH_AUTH_SUCCESS:
        step.status = AuthStatus::Success;
        logged_in_ = true;
        break;
      case SSH_AUTH_PARTIAL:
        step.status = AuthStatus::Partial;
        break;
      case SSH_AUTH_DENIED:
        step.status = AuthStatus::Denied;
        break;
      case SSH_AUTH_INFO: {
        KeyboardChallenge c;
        if (const char* name = ssh_userauth_kbdint_getname(session_)) c.name = name;
        if (const char* instruction = ssh_userauth_kbdint_getinstruction(session_)) c.instruction = instruction;
        int n = ssh_userauth_kbdint_getnprompts(session_);
        for (int i = 0; i < n; ++i) {
          char echo = 0;
          const char* prompt = ssh_userauth_kbdint_getprompt(session_, static_cast<unsigned>(i), &echo);
          c.prompts.push_back(KeyboardPrompt{prompt ? prompt : "", echo != 0});
        }
        step.challenge = std::move(c);
        break;
      }
      default:
        if (!check_session()) return;
        op.reply.set(pelk::fail(ErrorCode::Auth, with_ssh_prefix(session_error_text("authentication failed"))));
        auths_.pop_front();
        dirty_ = true;
        continue;
    }
    op.reply.set(std::move(step));
    auths_.pop_front();
    dirty_ = true;
  }
}

AuthMethods SessionOwner::auth_methods() {
  AuthMethods m;
  if (!session_ || closed()) return m;
  int bits = ssh_userauth_list(session_, nullptr);
  m.none = bits & SSH_AUTH_METHOD_NONE;
  m.password = bits & SSH_AUTH_METHOD_PASSWORD;
  m.publickey = bits & SSH_AUTH_METHOD_PUBLICKEY;
  m.hostbased = bits & SSH_AUTH_METHOD_HOSTBASED;
  m.keyboard_interactive = bits & SSH_AUTH_METHOD_INTERACTIVE;
  m.gssapi = bits & SSH_AUTH_METHOD_GSSAPI_MIC;
  return m;
}

std::optional<std::string> SessionOwner::auth_banner() {
  if (!session_ || closed()) return std::nullopt;
  char* banner = ssh_get_issue_banner(session_);
  if (!banner) return std::nullopt;
  std::string out = banner;
  ssh_string_free_char(banner);
  return out;
}

}  // namespace pelk::ssh
