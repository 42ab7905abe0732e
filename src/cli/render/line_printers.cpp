#include "cli/render/line_printers.h"

#include <fmt/format.h>

#include "cli/render/output.h"
#include "core/json/writer.h"
#include "core/protocol/result_codec.h"
#include "store/host_json.h"

namespace pelk {

void print_host_added(bool json, const Host& host) {
  if (json) print_json_line(result_json_text(host));
  else print_text(fmt::format("added host {}\n", host.alias));
}

void print_key_removed(bool json, std::string_view name) {
  if (!json) {
    print_text(fmt::format("key {} removed\n", name));
    return;
  }
  std::string out;
  JsonObjectWriter w(out);
  w.write_text("removed", name);
  w.close();
  print_json_line(out);
}

void print_skill_installed(bool json, const std::vector<std::string>& paths) {
  if (!json) {
    std::string out;
    for (const std::string& path : paths) out += fmt::format("skill installed: {}\n", path);
    print_text(out);
    return;
  }
  std::string out;
  JsonObjectWriter w(out);
  w.write_text_list("installed", paths);
  w.close();
  print_json_line(out);
}

}  // namespace pelk
