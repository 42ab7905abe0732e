// Files copied on the destination's host itself, by one script there (nothing crosses this
// machine but the names).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/transfer/copy_plan.h"

namespace pelk::transfer {

// The script that copies files on the destination's host itself (standard input: source,
// destination and temporary path per file; prints "OK {digest} {dest}" or "ERR {dest}").
std::string same_host_copy_script(std::optional<std::uint32_t> mode);

// Copies every file of `indices` on the host itself: each into its ".pelk-part" sibling (an
// existing destination is copied first, so it keeps its owner and permissions), then renamed into
// place. The paths travel on standard input, never in the script text. Digests by destination path.
asio::awaitable<Result<std::map<std::string, std::string>>> copy_on_host(Side side, const CopyPlan& plan,
                                                                        const std::vector<std::size_t>& indices,
                                                                        std::optional<std::uint32_t> mode);

}  // namespace pelk::transfer
