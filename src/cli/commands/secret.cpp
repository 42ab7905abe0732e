#include "cli/commands/secret.h"

#include <fmt/format.h>

#include "cli/hidden_input.h"
#include "cli/render/line_printers.h"
#include "cli/render/output.h"
#include "core/json/writer.h"
#include "store/host_validation.h"
#include "store/secret_store.h"

namespace pelk::cli {
namespace {

constexpr std::string_view kUserPrefix = "user/";

}  // namespace

Result<int> secret_set(const SecretCmd::Set& set, const SecretStore& store, bool json) {
  if (auto ok = check_alias(set.name); !ok) return fail(ok.error());
  auto value = read_hidden_input(fmt::format("Value for secret {}: ", set.name), set.from_stdin);
  if (!value) return fail(value.error());
  auto stored = put_secret(store, user_secret_name(set.name), value->view());
  // The value's own buffer is wiped here, before anything is printed.
  *value = SecretText();
  if (!stored) return fail(stored.error());
  print_secret_stored(json, set.name);
  // The secret is stored and reads by its name, which is what was asked: the command succeeds, and
  // says that the list of names did not take it.
  if (stored->index_error) write_stderr(unlisted_secret_note(fmt::format("secret {}", set.name), *stored->index_error));
  return 0;
}

Result<int> secret_list(const SecretCmd::List&, const SecretStore& store, bool json) {
  // The names alone would hide a store none of them can be read from.
  if (auto readable = check_secret_store(store); !readable) return fail(readable.error());
  auto index = read_secret_index(store);
  if (!index) return fail(index.error());
  std::vector<std::string> names;
  for (const std::string& name : *index) {
    if (name.starts_with(kUserPrefix)) names.push_back(name.substr(kUserPrefix.size()));
  }
  if (json) {
    std::string out;
    append_json_text_list(out, names);
    print_json_line(out);
    return 0;
  }
  if (names.empty()) {
    print_text("no secrets\n");
    return 0;
  }
  std::string out;
  for (const std::string& name : names) {
    out += name;
    out += '\n';
  }
  print_text(out);
  return 0;
}

Result<int> secret_rm(const SecretCmd::Rm& rm, const SecretStore& store, bool json) {
  auto removed = delete_secret(store, user_secret_name(rm.name));
  if (!removed) return fail(removed.error());
  if (!removed->removed) return fail(ErrorCode::NotFound, fmt::format("no secret '{}'", rm.name));
  print_secret_removed(json, rm.name);
  // Removed, as asked; the list of names that kept it is named.
  if (removed->index_error) {
    write_stderr(still_listed_secret_note(fmt::format("secret {}", rm.name), *removed->index_error));
  }
  return 0;
}

Result<int> run_secret_command(SecretCmd& cmd, CommandContext& ctx) {
  auto store = open_secret_store(ctx.dir);
  if (!store) return fail(store.error());
  return row_of(kSecretRows, cmd).arm(cmd, *store, ctx.json);
}

}  // namespace pelk::cli
