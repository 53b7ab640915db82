// attestation_test.cpp: the built-in trusted root, the real PEP 740 samples with
// one-field corruptions, and the primitive checks' edge rules.
#include "provenance/attestation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/base64.hpp"
#include "platform/json.hpp"

namespace marlith::provenance {
namespace {

namespace json = platform::json;

// Returns the file's bytes unchanged, since text mode could rewrite line ends on some platforms. A
// file that cannot be opened gives an empty string rather than an error, so a missing sample shows
// up later as a failed parse or verification. The sample tests use these documents as read, with
// one field edited through copy_editing, or wrapped in a hand-built bundle.
std::string read_fixture(std::string_view name) {
  std::ifstream in(std::string(MARLITH_FIXTURES) + "/pep740/" + std::string(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Expected digests are written in lower-case hex. The upper-case variant has a check of its own in
// OneFieldCorruptionsYieldNoSigner.
constexpr std::string_view kSdistSha = "9bb1add04b1b4e182be6b0b80931593f7a291eb49d69b4fd728a5d4cbcdc4bd3";
constexpr std::string_view kWheelSha = "c4e92e9ecc828bef2aa7dba1de8ac983511f7532a0df11c770d39099a25cf201";

// In a fresh process: nothing parses the built-in root before a verification
// within the size limit asks for it; 8 racing threads then share one parse.
void first_use_in_a_fresh_process() {
  // Each step leaves with its own exit code, so the status reported by the death test tells which
  // one failed. _Exit also skips static destructors and exit handlers.
  if (builtin_trusted_root_parses() != 0) std::_Exit(3);
  std::string big = read_fixture("pypi_attestations-0.0.19.tar.gz.provenance");
  // The padding goes in front of the last byte, where white space is legal JSON. The document
  // keeps its content and is refused for its size alone, before the root is needed.
  big.insert(big.size() - 1, std::string(kMaxVerifiedDocument, ' '));
  if (verify_attestations(big, kSdistSha) || builtin_trusted_root_parses() != 0) std::_Exit(4);
  std::vector<const TrustedRoot*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // The vector already has its eight elements, so each thread writes a different one without a
  // lock, and the joins make the writes visible to the loop below. The index is captured by value
  // because the loop goes on changing it.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = trusted_root(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen)
    if (!p || p != seen[0]) std::_Exit(5);
  if (builtin_trusted_root_parses() != 1) std::_Exit(6);
  // A real verification has to reuse the root the threads obtained, so the count is still 1 at the
  // final exit.
  if (!verify_attestations(read_fixture("pypi_attestations-0.0.19.tar.gz.provenance"), kSdistSha)) std::_Exit(7);
  std::_Exit(builtin_trusted_root_parses() == 1 ? 0 : 8);
}

TEST(TrustedRootDoc, BuiltInRootParsesOnceForAllThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-executes: statics start fresh
  // The re-executed child runs this test body from its start up to this statement. It must
  // therefore stay ahead of the trusted_root() calls below, or the child would begin with a count
  // of 1 and exit with 3.
  EXPECT_EXIT(first_use_in_a_fresh_process(), ::testing::ExitedWithCode(0), "");
  std::vector<const TrustedRoot*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = trusted_root(); });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  // Holds whether or not earlier tests in this process have already used the root, because the
  // count covers the whole process.
  EXPECT_EQ(builtin_trusted_root_parses(), 1);
  const TrustedRoot& root = *seen[0];
  // Order matters in these lists: for authorities and ctlogs alike, entry 0 has a closed validity
  // window and entry 1 is still open-ended.
  ASSERT_EQ(root.certificate_authorities.size(), 2u);
  EXPECT_EQ(root.certificate_authorities[0].certificates.size(), 1u);
  EXPECT_TRUE(root.certificate_authorities[0].valid_for->end);
  EXPECT_EQ(root.certificate_authorities[1].certificates.size(), 2u);
  EXPECT_FALSE(root.certificate_authorities[1].valid_for->end);
  ASSERT_EQ(root.tlogs.size(), 2u);
  EXPECT_EQ(root.tlogs[0].key_details, "PKIX_ECDSA_P256_SHA_256");
  EXPECT_EQ(root.tlogs[1].key_details, "PKIX_ED25519");
  ASSERT_EQ(root.ctlogs.size(), 2u);
  EXPECT_TRUE(root.ctlogs[0].valid_for->end);
  EXPECT_FALSE(root.ctlogs[1].valid_for->end);
  // Pins the length of the embedded text, so an edit that adds or drops even one blank has to be
  // acknowledged here.
  EXPECT_EQ(builtin_trusted_root_json().size(), 6787u);
}

TEST(TrustedRootDoc, StrictReader) {
  // The smallest log entry the reader accepts: a key id and raw key bytes, with no key details and
  // no validity window.
  const std::string key = R"({"logId":{"keyId":"AA=="},"publicKey":{"rawBytes":"AA=="}})";
  struct Case {
    std::string doc;
    bool ok;
  };
  // Fields the reader does not use may hold anything, as mediaType 7 shows, and a null validFor
  // counts as absent. A missing logId or certChain, a repeated key, text after the document, or a
  // wrong type in a field that is read rejects the whole document, not just the entry.
  const Case cases[] = {
      {"{}", true},
      {R"({"mediaType":7,"timestampAuthorities":[{"x":[null]}],"tlogs":[)" + key + "]}", true},
      {R"({"certificateAuthorities":[{"certChain":{"certificates":[]},"validFor":null}]})", true},
      {R"({"tlogs":[{"publicKey":{"rawBytes":"AA=="}}]})", false},
      {R"({"tlogs":[],"tlogs":[]})", false},
      {"{} x", false},
      {R"({"certificateAuthorities":[{"validFor":null}]})", false},
      {R"({"tlogs":[{"logId":{"keyId":1},"publicKey":{"rawBytes":"AA=="}}]})", false},
      {R"({"ctlogs":[["AA==", "AA=="]]})", false},
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_trusted_root(c.doc).has_value(), c.ok) << c.doc;
  auto root = parse_trusted_root(R"({"tlogs":[)" + key + "]}");
  ASSERT_TRUE(root);
  // Absent key details read as an empty string, not as a failure, so users of the root have to
  // cope with an unnamed key type.
  EXPECT_EQ(root->tlogs[0].key_details, "");
  EXPECT_TRUE(root->ctlogs.empty());
}

TEST(AttestationSamples, RealDocumentNamesItsSigner) {
  auto view =
      verify_provenance_task(read_fixture("pypi_attestations-0.0.19.tar.gz.provenance"), std::string(kSdistSha));
  // A view exists because the document names a publisher. Only the signer field says that
  // verification succeeded, so the two are checked separately.
  ASSERT_TRUE(view);
  EXPECT_EQ(view->kind, "GitHub");
  EXPECT_EQ(view->repository, "trailofbits/pypi-attestations");
  EXPECT_EQ(view->workflow, "release.yml");
  EXPECT_EQ(view->environment, std::nullopt);
  EXPECT_TRUE(view->names_file_digest);
  ASSERT_TRUE(view->signer);
  EXPECT_EQ(view->signer->issuer, "https://token.actions.githubusercontent.com");
  EXPECT_EQ(view->signer->source_repository, "https://github.com/trailofbits/pypi-attestations");
  // Compared by prefix because the text after the @ is the git ref the workflow ran from.
  EXPECT_TRUE(view->signer->subject.starts_with(
      "https://github.com/trailofbits/pypi-attestations/.github/workflows/release.yml@"))
      << view->signer->subject;

  // Other bytes: the document still names its own digest, nothing is proven.
  auto other = verify_provenance_task(read_fixture("pypi_attestations-0.0.19.tar.gz.provenance"), std::string(64, 'a'));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->names_file_digest);
  EXPECT_FALSE(other->signer);
}

TEST(AttestationSamples, AnotherSigstoreInstanceYieldsNoSigner) {
  // The fixture is a lone attestation, so it is wrapped in a bundle here. The publisher kind is
  // needed too: without one the result would be empty and the signer check could not be reached.
  std::string doc = R"({"attestation_bundles":[{"publisher":{"kind":"GitHub"},"attestations":[)" +
                    read_fixture("rfc8785-0.1.2-py3-none-any.whl.publish.attestation") + "]}]}";
  auto view = verify_provenance_task(doc, std::string(kWheelSha));
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->signer);
}

// Copies `v` into `w`, letting `edit` replace the value at one path.
void copy_editing(json::Value v, json::Writer& w, const std::string& path, std::string_view target,
                  const std::function<void(json::Value, json::Writer&)>& edit) {
  // Paths are keys and array indexes joined by slashes, with the root as the empty path: in
  // {"a":[5,6]}, "/a/1" selects the 6. The edit must write exactly one value, since a key or array
  // slot is waiting for it. A target that matches nothing gives a plain copy and never calls the
  // edit, which is why a null one may go with "/none".
  if (path == target) return edit(v, w);
  if (v.is_object()) {
    w.begin_object();
    for (json::Member m : v.members()) {
      w.key(m.key());
      copy_editing(m.value(), w, path + "/" + std::string(m.key()), target, edit);
    }
    w.end_object();
  } else if (v.is_array()) {
    w.begin_array();
    std::size_t i = 0;
    for (json::Value e : v.elements()) copy_editing(e, w, path + "/" + std::to_string(i++), target, edit);
    w.end_array();
  } else {
    w.value(v);
  }
}

// The result is written afresh by the JSON writer and may differ from the fixture in layout. An
// edited document is therefore compared with edited("/none", nullptr), not with the file's own
// text.
std::string edited(std::string_view target, const std::function<void(json::Value, json::Writer&)>& edit) {
  auto doc = json::parse(read_fixture("pypi_attestations-0.0.19.tar.gz.provenance"));
  json::Writer w;
  copy_editing(doc->root(), w, "", target, edit);
  return std::move(w).take();
}

// A base64 field decoded, one byte changed at `at` (from the end when negative), re-encoded.
std::function<void(json::Value, json::Writer&)> flip_b64(long at) {
  // The offset is captured by value because the returned function outlives this call.
  return [at](json::Value v, json::Writer& w) {
    auto bytes = *platform::base64::decode(v.as_string());
    // With 100 bytes, -3 selects index 97 and 0 the first byte. The offset must lie within the
    // decoded field, as nothing checks it.
    std::size_t i = at >= 0 ? static_cast<std::size_t>(at) : bytes.size() - static_cast<std::size_t>(-at);
    // Flipping the lowest bit is certain to change the byte and keeps the length, so the field
    // still decodes and the failure has to come from a later check.
    bytes[i] = static_cast<char>(bytes[i] ^ 0x01);
    w.string(platform::base64::encode(bytes));
  };
}

TEST(AttestationSamples, OneFieldCorruptionsYieldNoSigner) {
  const std::string att = "/attestation_bundles/0/attestations/0";
  const std::string entry = att + "/verification_material/transparency_entries/0";
  // These integers are stored as JSON strings, so the new value is written as a string too. Being
  // off by one keeps it well formed and plausible.
  auto bump = [](json::Value v, json::Writer& w) {
    w.string(std::to_string(std::stoll(std::string(v.as_string())) + 1));
  };
  struct Case {
    std::string name;
    std::string path;
    std::function<void(json::Value, json::Writer&)> edit;
  };
  // Most offsets count from the end. A DER certificate ends with its issuer's signature, so a flip
  // at -10 leaves its structure readable and spoils the signature.
  const Case cases[] = {
      {"statement", att + "/envelope/statement", flip_b64(-3)},
      {"certificate", att + "/verification_material/certificate", flip_b64(-10)},
      {"signature", att + "/envelope/signature", flip_b64(-2)},
      {"body", entry + "/canonicalizedBody", flip_b64(-3)},
      {"entry timestamp", entry + "/inclusionPromise/signedEntryTimestamp", flip_b64(-2)},
      {"logIndex", entry + "/logIndex", bump},
      {"integratedTime", entry + "/integratedTime", bump},
      {"logId", entry + "/logId/keyId", flip_b64(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string doc = edited(c.path, c.edit);
    // Guards the path itself: a mistyped one would leave the copy unedited, and this reports that
    // cause instead of a puzzling verification success.
    ASSERT_NE(doc, edited("/none", nullptr));
    EXPECT_FALSE(verify_attestations(doc, kSdistSha));
  }
  // The untouched copy still verifies, so each corruption is what failed.
  EXPECT_TRUE(verify_attestations(edited("/none", nullptr), kSdistSha));
  // Surrounding white space in a base64 field is accepted.
  EXPECT_TRUE(verify_attestations(
      edited(att + "/envelope/signature",
             [](json::Value v, json::Writer& w) { w.string(" \n" + std::string(v.as_string()) + "\n"); }),
      kSdistSha));
  // An upper-case expected digest matches.
  std::string upper(kSdistSha);
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_attestations(read_fixture("pypi_attestations-0.0.19.tar.gz.provenance"), upper));
  // Over the size limit nothing is verified.
  std::string big = read_fixture("pypi_attestations-0.0.19.tar.gz.provenance");
  big.insert(big.size() - 1, std::string(kMaxVerifiedDocument, ' '));
  auto view = verify_provenance_task(big, std::string(kSdistSha));
  ASSERT_TRUE(view);
  // The size limit applies to verification alone; the summary, including the digest comparison, is
  // still read from the larger document.
  EXPECT_TRUE(view->names_file_digest);
  EXPECT_FALSE(view->signer);
}

TEST(AttestationSamples, BudgetCoversEveryBundle) {
  auto doc = json::parse(read_fixture("pypi_attestations-0.0.19.tar.gz.provenance"));
  // The genuine attestation is cut out of the sample so that it can be placed behind a chosen
  // number of failing ones.
  std::string good =
      json::to_compact(doc->root().find("attestation_bundles")->element(0).find("attestations")->element(0));
  auto build = [&](int junk_first, int junk_second) {
    // The first bundle holds junk_first numbers and one string, so it contributes junk_first + 1
    // failures. Entries that are not even objects use up the budget as well.
    std::string d = R"({"attestation_bundles":[{"publisher":{"kind":"k"},"attestations":[)";
    for (int i = 0; i < junk_first; ++i) d += "1,";
    d += R"("x"]},{"attestations":[)";
    for (int i = 0; i < junk_second; ++i) d += "{},";
    return d + good + "]}]}";
  };
  // 31 failures before the good one: found in the second bundle. 32: budget spent.
  EXPECT_TRUE(verify_attestations(build(29, 1), kSdistSha));
  // 30 + 1 failures in the first bundle and 1 in the second make 32. Neither bundle reaches 32
  // alone, so this case would pass if the budget started again for each bundle.
  EXPECT_FALSE(verify_attestations(build(30, 1), kSdistSha));
  EXPECT_FALSE(verify_attestations(build(0, 32), kSdistSha));
}

TEST(ProvenanceSummary, PublisherAndSubjectRules) {
  auto statement = [](std::string_view sha) {
    // The digest goes in exactly as given, blanks and case included, so the table below can show
    // that " ABCDEF " matches an expected "abcdef".
    return platform::base64::encode(R"({"subject":[{"digest":{"sha256":")" + std::string(sha) + R"("}}]})");
  };
  // There is no certificate or signature here: naming the file's digest needs just a readable
  // statement and proves nothing about who signed it.
  const std::string att = R"({"envelope":{"statement":")" + statement(" ABCDEF ") + R"("}})";
  struct Case {
    std::string name;
    std::string bundles;
    std::optional<ProvenanceView> want;
  };
  // Expected views list kind, repository, workflow, environment, signer and the digest flag. A
  // claimed workflow wins over the publisher's own workflow_ref, the claims' workflow_ref serves
  // when no workflow is given, and an environment that is not a string is dropped. Publisher and
  // digest may come from different bundles.
  const Case cases[] = {
      {"no publisher", "[{\"attestations\":[" + att + "]}]", std::nullopt},
      {"kind of blanks and controls", R"([{"publisher":{"kind":" \u0001\t "}}])", std::nullopt},
      {"empty list", "[]", std::nullopt},
      {"kind trimmed, claims fallbacks",
       R"([{"publisher":{"kind":"  GitHub\u0007 ","workflow_ref":"ref","claims":{"workflow":"claimed","repository":"r"}}}])",
       ProvenanceView{"GitHub", "r", "claimed", std::nullopt, std::nullopt, false}},
      {"claims workflow_ref only", R"([{"publisher":{"kind":"k","claims":{"workflow_ref":"wr"},"environment":7}}])",
       ProvenanceView{"k", std::nullopt, "wr", std::nullopt, std::nullopt, false}},
      {"publisher of the second bundle, digest from the first",
       "[{\"attestations\":[1," + att + "]},{\"publisher\":{\"kind\":\"k\",\"environment\":\"prod\"}}]",
       ProvenanceView{"k", std::nullopt, std::nullopt, "prod", std::nullopt, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_provenance_task(R"({"attestation_bundles":)" + c.bundles + "}", "abcdef"), c.want);
  }
  // A blank expected digest must not count as a match, while the publisher still yields a view.
  auto no_digest = verify_provenance_task(
      R"({"attestation_bundles":[{"publisher":{"kind":"k"},"attestations":[)" + att + "]}]}", " ");
  ASSERT_TRUE(no_digest);
  EXPECT_FALSE(no_digest->names_file_digest);
  // The asynchronous entry point gives the same answer from the blocking pool.
  auto doc = read_fixture("pypi_attestations-0.0.19.tar.gz.provenance");
  boost::asio::io_context io;
  // The outer optional tells whether the completion handler ran, the inner one whether there was a
  // view. A coroutine that throws delivers an empty view, so it fails the assertion below as well.
  std::optional<std::optional<ProvenanceView>> out;
  boost::asio::co_spawn(io, verify_provenance(doc, std::string(kSdistSha)),
                        [&](std::exception_ptr, std::optional<ProvenanceView> v) { out = std::move(v); });
  // Returns once the coroutine has completed, and until then the locals captured by reference must
  // stay alive.
  io.run();
  ASSERT_TRUE(out && *out);
  EXPECT_TRUE((*out)->signer);
}

TEST(AttestationChecks, PrimitiveRules) {
  auto integer = [](std::string_view text) { return json_integer(json::parse(text)->root()); };
  EXPECT_EQ(integer(R"(" 42 ")"), 42);
  EXPECT_EQ(integer(R"("+42")"), 42);
  EXPECT_EQ(integer(R"("-42")"), -42);
  EXPECT_EQ(integer("42"), 42);
  EXPECT_EQ(integer("-9223372036854775808"), INT64_MIN);
  // 9223372036854775808 is one above the int64 maximum and is refused both quoted and bare. 1e3 is
  // refused although its value is whole, because exponent and fraction forms are not accepted.
  for (std::string_view bad : {R"("4.2")", R"("9223372036854775808")", R"("")", R"("+")", R"("-")", R"("+-1")", "4.2",
                               "1e3", "9223372036854775808", "true", "null", "[1]"})
    EXPECT_FALSE(integer(bad)) << bad;

  std::string statement(300, 's');
  auto pae = dsse_pae(statement);
  // The header is 43 bytes: 7 for "DSSEv1 ", 3 for "28 ", 29 for the 28-byte type and its blank,
  // and 4 for "300 ". The 300-byte statement brings it to 343.
  EXPECT_EQ(pae.size(), 343u);
  EXPECT_TRUE(pae.starts_with("DSSEv1 28 application/vnd.in-toto+json 300 s"));

  EXPECT_EQ(decode_base64_text(" YWI=\n"), "ab");
  EXPECT_FALSE(decode_base64_text("YW\nI="));
  EXPECT_FALSE(decode_base64_text("YWI"));
  EXPECT_FALSE(decode_base64_text("YWJ="));

  EXPECT_TRUE(valid_for_contains(std::nullopt, 0));
  // 1735689600 is 2025-01-01T00:00:00Z. The start's .9 is dropped, so that very second is already
  // inside.
  ValidFor start_only{.start = "2025-01-01T00:00:00.9Z", .end = std::nullopt};
  EXPECT_TRUE(valid_for_contains(start_only, 1735689600));
  EXPECT_FALSE(valid_for_contains(start_only, 1735689599));
  ValidFor end_only{.start = std::nullopt, .end = "2025-01-01T00:00:00Z"};
  // The end second itself still belongs to the window; one second later does not.
  EXPECT_TRUE(valid_for_contains(end_only, 1735689600));
  EXPECT_FALSE(valid_for_contains(end_only, 1735689601));
  // A bound that cannot be parsed excludes the time instead of being treated as no bound.
  EXPECT_FALSE(valid_for_contains(ValidFor{.start = "yesterday", .end = std::nullopt}, 1735689600));

  // A subject without a digest is passed over rather than ending the search, but a subject that is
  // not an array never matches.
  EXPECT_TRUE(statement_subject_matches(R"({"subject":[{"x":1},{"digest":{"sha256":"  ABC "}}]})", "abc"));
  EXPECT_FALSE(statement_subject_matches(R"({"subject":{"digest":{"sha256":"abc"}}})", "abc"));
  // The log's signature covers these exact bytes, so the sorted keys, the missing blanks and the
  // unquoted integers all matter.
  EXPECT_EQ(signed_entry_payload("abc", 123, "def", 42),
            R"({"body":"abc","integratedTime":123,"logID":"def","logIndex":42})");
}

}  // namespace
}  // namespace marlith::provenance
