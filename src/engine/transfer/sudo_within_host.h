// A copy within one host through sudo: the files whose source lies on the destination's host go to
// root's install straight from where their sources are staged, in the install's one pass, instead
// of being copied into the destination's staging by the login user first, several commands a file.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "engine/transfer/copy_plan.h"
#include "engine/transfer/copy_sudo.h"

namespace pelk::transfer {

// Hands every file of the settled plan that the copy writes and whose source lies on the
// destination's host to the install (`dest.read_from`), and keeps in staging only the folders
// something else still goes into (`dest.dirs` keeps them all for the install).
void hand_to_install(SudoDestination& dest, CopyPlan& plan);

// What the copy does with those files (CopyJob::on_host): it reads their digests from their staged
// sources in one pass; a staged source that is gone fails the copy before anything is installed.
asio::awaitable<Result<std::map<std::string, std::string>>> leave_to_install(const SudoDestination& dest,
                                                                            const CopyPlan& plan,
                                                                            const std::vector<std::size_t>& indices);

}  // namespace pelk::transfer
