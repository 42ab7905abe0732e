// What stands at a destination written through sudo, found as root before anything is sent: the
// staged copy goes to a staging folder where nothing stands, so every file of the plan is new
// there, and the root install then finds the files whose content is already in place. The survey
// finds them first, by the same test (the same content at the same name), so that they are neither
// sent nor installed, and it finds the partial names runs now over left there, for the install to
// remove.
#pragma once

#include <optional>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/request.h"
#include "engine/transfer/copy_digests.h"
#include "engine/transfer/copy_plan.h"
#include "engine/transfer/copy_sudo.h"
#include "engine/transfer/sudo_sources.h"

namespace pelk::transfer {

// What root lists of the destination while the copy walks its sources: the folders the sources
// will go to, as the request names them (sudo_survey.cpp).
struct SurveyListings;

// Starts listing, as root and beside the walk, the folders that the request's sources go to in a
// destination that stands; the survey takes what it finds there instead of listing them itself.
// Nothing when the survey would not run. end_survey_listings must follow, however the copy ends.
asio::awaitable<void> start_survey_listings(SudoDestination& dest, const std::vector<Endpoint>& srcs,
                                            const CopyOptions& options, std::optional<std::uint32_t> mode);
// Waits until the listings started have ended: they use the destination's side.
asio::awaitable<void> end_survey_listings(SudoDestination& dest);

// Settles the plan of a copy into `dest` against what stands at its real paths: a planned file
// whose real path holds a regular file of the same content becomes Unchanged, its digest noted in
// `digests`; the staging keeps only the folders that receive something there (dest.dirs keeps them
// all for the install), and the folders standing at their real paths and the leftovers go to
// `dest`. A digest of either side comes from the digest memo where it holds one for the file's size
// and time (a file sent through sudo is remembered by its real path once installed), unless
// --checksum asks for the bytes as they are now. Only where the install's result is all it changes:
// a dry run, --mode (which the install applies to the same files too), --all and --verify (which
// look at what was sent) leave the plan as it is, and so does a host without GNU find (the install
// then compares each file itself). A survey that fails leaves the plan as it is too.
// The digests of sources staged as shadows come from shadow_digests (`shadows`).
asio::awaitable<Result<void>> survey_sudo_destination(SudoDestination& dest, const CopyOptions& options,
                                                      std::optional<std::uint32_t> mode, CopyPlan& plan,
                                                      DigestsByPath& digests, std::uint32_t listed_at,
                                                      const std::vector<ShadowSource>& shadows);

}  // namespace pelk::transfer
