// The signed manifest: nothing of the payload is believed unless a trusted key signed its exact
// bytes; then the payload, file-list and URL rules, each refusal with its message and code.
#include <gtest/gtest.h>

#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "update/channel_fixture.h"
#include "update/check.h"
#include "update/manifest.h"
#include "update/release_codec.h"

namespace pelk::update {
namespace {

using test::KeyPair;
using test::make_key_pair;
using test::sign_payload;

// A file entry without a url is fetched from this base plus its md5 and ".dat", joined directly,
// so the slash at the end matters. Its host is also the origin the url cases are measured against.
const std::string kBase = "https://up.example/updates/stable/linux-x86_64/";

// The valid payload the cases start from. Each call builds a new value, so a change made for one
// case does not leak into the next, and the target is the platform word of this build, so the
// payload is accepted wherever the test runs.
JsonValue payload_value() {
  JsonValue v = JsonValue::object();
  v["schema"] = 1;
  v["product"] = "pelk";
  v["channel"] = "stable";
  v["target"] = std::string(kPlatformWord);
  v["epoch"] = 1;
  v["version"] = "20270101.000000";
  v["display"] = "1.0.0";
  v["issued"] = "2026-01-01T00:00:00Z";
  v["expires"] = "2026-02-01T00:00:00Z";
  v["rollout"] = 100;
  v["paused"] = false;
  JsonValue f = JsonValue::object();
  f["name"] = "pelk";
  // Upper case on purpose: the parsed manifest must hold the digest in lower case, and the bundle
  // digest is compared with one made from the lower-case form.
  f["sha256"] = std::string(64, 'A');
  f["md5"] = std::string(32, 'b');
  f["size"] = 10;
  v["files"] = JsonValue::array({f});
  return v;
}

// A key pair and a context that trusts it. The key must stay declared before ctx, because members
// are initialised in that order and ctx reads the key.
struct Check {
  KeyPair key = make_key_pair();
  ManifestContext ctx{.keys = {test::trusted(key)}, .channel = "stable", .platform = std::string(kPlatformWord),
                      .base_url = kBase, .now = *parse_rfc3339("2026-01-15T00:00:00Z")};
  // Signs whatever payload it is given with the trusted key, so a refusal from here comes from the
  // payload rules and not from the signature check.
  ManifestResult<VerifiedManifest> run(const JsonValue& payload) const {
    return parse_manifest(sign_payload(key, json_to_compact_text(payload)), ctx);
  }
};

TEST(UpdateManifest, AcceptsASignedReleaseAndNamesItsFiles) {
  Check c;
  auto m = c.run(payload_value());
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0].sha256, std::string(64, 'a'));
  // The payload names no url, so the address is made from the base and the md5.
  EXPECT_EQ(m->files[0].url, kBase + std::string(32, 'b') + ".dat");
  EXPECT_EQ(m->bundle, release_bundle_digest({{"pelk", std::string(64, 'a')}}));
}

TEST(UpdateManifest, RefusesWhatNoTrustedKeySigned) {
  Check c;
  const auto payload = json_to_compact_text(payload_value());
  auto signed_body = sign_payload(c.key, payload);
  auto env = *parse_json_value(signed_body);
  // The two bodies at the end are refused before any signature counts: column 13 is the closing
  // brace of a 13-character text, and 65537 blanks are one byte over the limit.
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      // The payload changed after signing: the signature no longer holds.
      {[&] {
         // The display text becomes 2.0.0 and is encoded again properly, so the envelope still
         // reads well and the signature alone can give the change away.
         auto e = env;
         auto tampered = payload;
         tampered[tampered.find("1.0.0")] = '2';
         e["signed"] = encode_base64url(tampered);
         return json_to_compact_text(e);
       }(),
       "signature not accepted: no valid signature from a known key"},
      // Signed by another key under the trusted key's id.
      {sign_payload(KeyPair{.kid = c.key.kid, .public_key = {}, .secret_key = make_key_pair().secret_key}, payload),
       "signature not accepted: no valid signature from a known key"},
      {[&] {
         // A key id the context does not hold gives the same text as a signature that does not
         // verify.
         auto e = env;
         e["signatures"][0]["kid"] = "T0001X";
         return json_to_compact_text(e);
       }(),
       "signature not accepted: no valid signature from a known key"},
      {[&] {
         auto e = env;
         e["signatures"] = JsonValue::array();
         return json_to_compact_text(e);
       }(),
       "signature not accepted: no signatures"},
      {[&] {
         // Padding decodes to the same bytes in a lenient decoder; here it is refused as a matter
         // of form, with a text of its own, before the signature is judged.
         auto e = env;
         e["signed"] = e["signed"].get<std::string>() + "=";
         return json_to_compact_text(e);
       }(),
       "bad envelope: signed is not canonical base64url"},
      {"{\"signed\":\"\"}", "bad envelope: missing field `signatures` at line 1 column 13"},
      {std::string(65537, ' '), "manifest larger than 65536 bytes"},
  };
  for (const auto& k : cases) {
    auto m = parse_manifest(k.body, c.ctx);
    ASSERT_FALSE(m) << k.message;
    EXPECT_EQ(m.error().message(), k.message);
  }
  // A second, valid signature after a broken one is enough.
  auto e = env;
  // The broken copy keeps the trusted key id and a well-formed encoding, so the check has to go on
  // to the next signature after one that fails to verify.
  auto broken = e["signatures"][0];
  broken["sig"] = encode_base64url(std::string(64, '\0'));
  e["signatures"] = JsonValue::array({broken, env["signatures"][0]});
  EXPECT_TRUE(parse_manifest(json_to_compact_text(e), c.ctx));
  // With no trusted keys even the properly signed body is refused; an empty key list does not
  // switch the check off.
  c.ctx.keys.clear();
  EXPECT_FALSE(parse_manifest(signed_body, c.ctx));
}

TEST(UpdateManifest, PayloadAndFileRulesNameTheirFault) {
  Check c;
  // Values sit just past their limits where there is one: rollout 101, a digest of 63 digits, a
  // size one byte over 1 GiB (1073741824), and an expiry one day and one second before the
  // context's 15 January 00:00:00. Several messages share a code, so both are compared.
  struct Case {
    const char* what;
    std::function<void(JsonValue&)> change;
    std::string message;
    std::string_view code;
  } cases[] = {
      {"schema", [](JsonValue& v) { v["schema"] = 2; }, "unknown schema 2", "schema"},
      {"product", [](JsonValue& v) { v["product"] = "Pelk"; }, "manifest is for product 'Pelk'", "product"},
      {"channel", [](JsonValue& v) { v["channel"] = "preview"; }, "manifest is for channel 'preview'", "channel"},
      {"target", [](JsonValue& v) { v["target"] = "windows-x86_64"; }, "manifest is for platform 'windows-x86_64'", "target"},
      {"expired", [](JsonValue& v) { v["expires"] = "2026-01-13T23:59:59Z"; }, "manifest expired at 2026-01-13T23:59:59Z", "expired"},
      {"issued", [](JsonValue& v) { v["issued"] = "2026-01-01T00:00:00.5Z"; }, "bad payload: issued '2026-01-01T00:00:00.5Z'",
       "bad-payload"},
      {"version", [](JsonValue& v) { v["version"] = "1.2.3"; }, "malformed version '1.2.3'", "bad-version"},
      {"rollout", [](JsonValue& v) { v["rollout"] = 101; }, "rollout 101 out of range", "bad-rollout"},
      {"no files", [](JsonValue& v) { v["files"] = JsonValue::array(); }, "bad file list: 0 entries", "bad-files"},
      {"no pelk", [](JsonValue& v) { v["files"][0]["name"] = "kob"; }, "bad file list: pelk missing", "bad-files"},
      {"dup", [](JsonValue& v) { v["files"].push_back(v["files"][0]); }, "bad file list: duplicate 'pelk'", "bad-files"},
      {"hash", [](JsonValue& v) { v["files"][0]["sha256"] = std::string(63, 'a'); }, "bad file list: hash shape of 'pelk'",
       "bad-files"},
      {"size", [](JsonValue& v) { v["files"][0]["size"] = 1073741825; }, "bad file list: size 1073741825 of 'pelk'", "bad-files"},
      {"http", [](JsonValue& v) { v["files"][0]["url"] = "http://up.example/x"; }, "bad url: scheme http", "bad-url"},
      {"user", [](JsonValue& v) { v["files"][0]["url"] = "https://u@up.example/x"; }, "bad url: credentials in url", "bad-url"},
      {"host", [](JsonValue& v) { v["files"][0]["url"] = "https://evil.example/x"; }, "file host evil.example differs from the channel",
       "host-mismatch"},
  };
  for (const auto& k : cases) {
    auto v = payload_value();
    // The change is made before run() signs, so the altered payload carries a valid signature and
    // reaches the rule under test.
    k.change(v);
    auto m = c.run(v);
    ASSERT_FALSE(m) << k.what;
    EXPECT_EQ(m.error().message(), k.message) << k.what;
    EXPECT_EQ(m.error().code(), k.code) << k.what;
  }
  auto v = payload_value();
  // Letter case, the dot at the end of the host and the default https port 443 are all evened out
  // before the origins are compared.
  v["files"][0]["url"] = "https://UP.example.:443/x";
  EXPECT_TRUE(c.run(v)) << "same origin in other spelling";
  v = payload_value();
  // Exactly 86400 seconds before the context's time: the last instant accepted, one second later
  // than the expiry in the refused case.
  v["expires"] = "2026-01-14T00:00:00Z";
  EXPECT_TRUE(c.run(v)) << "one day of grace, to the instant";
}

TEST(UpdateDecision, RulesApplyInOrder) {
  Check c;
  auto m = *c.run(payload_value());
  // Same epoch as the manifest and a stamp one year older, so the release counts as newer unless
  // another rule steps in.
  const ReleaseId running{1, "20260101.000000"};
  const auto now = c.ctx.now;
  pelk::test::TempDir dir;
  // A fixed machine id keeps the rollout bucket the same from run to run.
  auto fresh = [] {
    State s;
    s.machine_id = "ab";
    return s;
  };
  State s = fresh();
  EXPECT_EQ(decide_release(m, s, running, dir.path(), now), Verdict::Download);
  ASSERT_TRUE(s.seen);
  // The decision above wrote the manifest's issue time into the state. One second more there makes
  // the same manifest older than what was seen, hence a replay; the later steps show that an equal
  // time is not one.
  s.seen->issued += std::chrono::seconds(1);
  EXPECT_EQ(decide_release(m, s, running, dir.path(), now), Verdict::Replayed);
  s = fresh();
  m.payload.paused = true;
  EXPECT_EQ(decide_release(m, s, running, dir.path(), now), Verdict::Paused);
  EXPECT_TRUE(s.seen) << "a paused release is still seen";
  m.payload.paused = false;
  m.payload.rollout = 0;
  EXPECT_EQ(decide_release(m, s, running, dir.path(), now), Verdict::NotInRollout);
  m.payload.rollout = 100;
  s.blocked = {m.bundle};
  EXPECT_EQ(decide_release(m, s, running, dir.path(), now), Verdict::Blocked);
  s = fresh();
  EXPECT_EQ(decide_release(m, s, ReleaseId{1, "20270101.000000"}, dir.path(), now), Verdict::UpToDate);
  // The manifest's stamp is later, but its epoch 1 is below the running 2, and the epoch is
  // compared first.
  EXPECT_EQ(decide_release(m, s, ReleaseId{2, "20200101.000000"}, dir.path(), now), Verdict::NotNewer);
  // The record names this bundle and holds no trip time yet. The decision itself opens the breaker
  // and stores the time in the state, so the state must be kept afterwards; exactly 86400 seconds
  // later the download is allowed again.
  s.failures = Failures{m.bundle, 3, 0, std::nullopt};
  EXPECT_EQ(decide_release(m, s, running, dir.path(), now), Verdict::BreakerOpen);
  EXPECT_EQ(s.failures->tripped_at, now);
  EXPECT_EQ(decide_release(m, s, running, dir.path(), now + std::chrono::seconds(86400)), Verdict::Download);
  // Pins one value, because a change of the formula would alter which machines a partial rollout
  // reaches.
  EXPECT_EQ(rollout_bucket("ab", "c"), 36);
}

}  // namespace
}  // namespace pelk::update
