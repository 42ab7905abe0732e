// Sources a copy reads through sudo, staged as shadows (sudo_source_scripts.h): the walk sees the
// staged tree as the source stands, and only the files the copy reads get their content, as
// root, once the plan says which; the digests of the others come from the digest memo by their
// own paths in the source, else from root reading them there.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/request.h"
#include "engine/files/file_op.h"
#include "engine/transfer/copy_digests.h"
#include "engine/transfer/copy_plan.h"
#include "engine/transfer/copy_side.h"

namespace pelk::transfer {

struct ShadowSource {
  RemoteSide* side = nullptr;
  SudoArg sudo;
  std::string staged;    // as made
  std::string resolved;  // as it resolves
  std::string source;    // the source's own path, which `staged` stands for
  std::uint32_t uid = 0;  // the login user's, who gets what is filled
  std::uint32_t gid = 0;
  // Listed by root instead (kListedMark): `staged` holds only its top folder until filled.
  bool listed = false;
  // A listed source's files root filled in with the listing, by their paths below it.
  std::set<std::string> filled;
};

// The shadow a planned file's source lies in, or none; `rel` gets the path below it ("" for the
// shadow itself, else starting with a slash).
const ShadowSource* shadow_of(const std::vector<ShadowSource>& shadows, const PlannedFile& file, std::string& rel);

// Digests of planned files of shadows, by their source paths: the memo's where it knows the file in
// the source at its size and time (`trust_memo`), else read as root there (and then remembered).
// A file root could not read has none.
asio::awaitable<std::map<std::string, std::string>> shadow_digests(const std::vector<ShadowSource>& shadows,
                                                                   const std::vector<const PlannedFile*>& files,
                                                                   bool trust_memo, std::uint32_t listed_at);

// Before anything reads the sources: every file the copy reads (all but those left Unchanged; in a
// dry run only those compared by content) gets its content, and the digests of the others go to
// `digests` (by destination path); one root could not read gets its content too, so that what
// hashes it reads the source's bytes.
asio::awaitable<Result<void>> settle_shadow_sources(const std::vector<ShadowSource>& shadows,
                                                    const CopyOptions& options, CopyPlan& plan, DigestsByPath& digests,
                                                    std::uint32_t listed_at);

// After a copy: the digests it read of files of shadows are remembered by their source paths.
void remember_shadow_digests(const std::vector<ShadowSource>& shadows, const CopyPlan& plan,
                             const DigestsByPath& digests, std::uint32_t listed_at);

}  // namespace pelk::transfer
