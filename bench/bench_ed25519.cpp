// Ed25519 verification rate: through verify_registration_proof (ID check, key
// checks, OpenSSL) and through OpenSSL directly, on one core and with one thread
// per core. Registrations per second cannot exceed the multi-threaded figure.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "proto/registration_proof.hpp"

namespace {

using namespace zantvelk;

// Times single-signature checks over 64 registrations signed in advance. registrations() builds
// them once, main calls it before any timing, and the loops walk the vector with an index wrapped
// by its size. The cases differ in what reaches the verifier: a genuine proof, a shifted
// timestamp, or a key that does not decode. The raw OpenSSL pair takes the same records, so its
// rates can be set against those of verify_registration_proof. The vector is const once built, so
// benchmark threads read it without a lock.
struct SignedRegistration {
  PublicKey key{};
  VelkId velk_id = 0;
  std::uint64_t timestamp = 0;
  Signature signature{};
};

// A handful of distinct keys, so no run measures one key's data staying hot.
const std::vector<SignedRegistration>& registrations() {
  static const std::vector<SignedRegistration> all = [] {
    std::vector<SignedRegistration> out;
    for (int i = 0; i < 64; ++i) {
      SignedRegistration r;
      // Null makes EVP_PKEY_keygen allocate the key, which this pass owns and frees after signing.
      EVP_PKEY* pkey = nullptr;
      EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
      EVP_PKEY_keygen_init(kctx);
      EVP_PKEY_keygen(kctx, &pkey);
      EVP_PKEY_CTX_free(kctx);
      // In and out: the buffer's capacity going in, the bytes written coming out.
      std::size_t n = r.key.size();
      EVP_PKEY_get_raw_public_key(pkey, r.key.data(), &n);
      r.velk_id = derive_velk_id(r.key);
      r.timestamp = 1700000000 + static_cast<std::uint64_t>(i);
      // The signature covers the bytes built from this ID and timestamp, so a verifier succeeds
      // only when given the same pair.
      const RegistrationPayload payload(r.velk_id, r.timestamp);
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      std::size_t sig_len = r.signature.size();
      // No digest is named because Ed25519 hashes internally; OpenSSL signs with it only through
      // the one-shot EVP_DigestSign.
      EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey);
      EVP_DigestSign(md, r.signature.data(), &sig_len, payload.bytes().data(), payload.bytes().size());
      EVP_MD_CTX_free(md);
      EVP_PKEY_free(pkey);
      out.push_back(r);
    }
    return out;
  }();
  return all;
}

void BM_VerifyRegistrationProof(benchmark::State& state) {
  const auto& all = registrations();
  // Threads start 7 records apart, so they do not step through the same keys together: thread 3
  // starts at record 21, thread 10 at 70 % 64 = 6.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
  std::int64_t failures = 0;
  for (auto _ : state) {
    const auto& r = all[i++ % all.size()];
    auto result = verify_registration_proof(r.velk_id, r.key, r.timestamp, r.signature);
    failures += !result.has_value();
    benchmark::DoNotOptimize(result);
  }
  // A refusal may leave early and look fast, so a single one turns the whole run into an error
  // instead of a rate.
  if (failures != 0) state.SkipWithError("a genuine proof was refused");
  state.SetItemsProcessed(state.iterations());
}

// A wrong signature: the full verification runs, then the key is classified.
void BM_VerifyRegistrationProofBadSignature(benchmark::State& state) {
  const auto& all = registrations();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& r = all[i++ % all.size()];
    // One second off changes the signed payload while the key and ID still agree, so the refusal
    // comes from the signature and not from the ID check.
    auto result = verify_registration_proof(r.velk_id, r.key, r.timestamp + 1, r.signature);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}

// A key with no curve point (y = 2) and its own ID: OpenSSL's decoder refuses early.
void BM_VerifyRegistrationProofKeyOffCurve(benchmark::State& state) {
  PublicKey key{};
  key[0] = 2;
  // The ID is derived from this very key, so the ID check passes and the key itself is what gets
  // refused.
  const VelkId id = derive_velk_id(key);
  const Signature sig = registrations()[0].signature;
  for (auto _ : state) {
    auto result = verify_registration_proof(id, key, 1700000000, sig);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}

bool raw_verify_fresh(const SignedRegistration& r, const RegistrationPayload& payload) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, r.key.data(), r.key.size());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Only 1 means success: OpenSSL returns 0 for a mismatch and may return a negative value for
  // other errors. A failed init skips the verify, and both objects are still freed below.
  const bool ok = EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(md, r.signature.data(), r.signature.size(), payload.bytes().data(),
                                   payload.bytes().size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

// The digest context kept per thread and reset, as an allocation-saving variant.
bool raw_verify_reused(const SignedRegistration& r, const RegistrationPayload& payload) {
  thread_local EVP_MD_CTX* md = EVP_MD_CTX_new();  // leaked at thread exit; fine here
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, r.key.data(), r.key.size());
  const bool ok = EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(md, r.signature.data(), r.signature.size(), payload.bytes().data(),
                                   payload.bytes().size()) == 1;
  // Drops the context's hold on this key and its state, so the next call can start with another
  // key. The key is still parsed on each call; only the context allocation is saved.
  EVP_MD_CTX_reset(md);
  EVP_PKEY_free(pkey);
  return ok;
}

template <bool (*Verify)(const SignedRegistration&, const RegistrationPayload&)>
void BM_OpenSslVerify(benchmark::State& state) {
  const auto& all = registrations();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
  std::int64_t failures = 0;
  for (auto _ : state) {
    const auto& r = all[i++ % all.size()];
    // Built inside the loop, so the raw figure includes assembling the payload as well as the
    // signature check.
    const RegistrationPayload payload(r.velk_id, r.timestamp);
    failures += !Verify(r, payload);
  }
  if (failures != 0) state.SkipWithError("OpenSSL refused a genuine signature");
  state.SetItemsProcessed(state.iterations());
}

void BM_DeriveVelkId(benchmark::State& state) {
  const auto& all = registrations();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(derive_velk_id(all[i++ % all.size()].key));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  registrations();  // build the fixtures before any timing
  // hardware_concurrency() may return 0 when the count is unknown; the floor of 1 keeps
  // Threads(cores) valid.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::printf("hardware_concurrency = %d\n", cores);

  benchmark::RegisterBenchmark("verify_registration_proof", BM_VerifyRegistrationProof)->UseRealTime();
  benchmark::RegisterBenchmark("verify_registration_proof/bad_signature", BM_VerifyRegistrationProofBadSignature)
      ->UseRealTime();
  benchmark::RegisterBenchmark("verify_registration_proof/key_off_curve", BM_VerifyRegistrationProofKeyOffCurve)
      ->UseRealTime();
  benchmark::RegisterBenchmark("openssl_raw/fresh_ctx", BM_OpenSslVerify<raw_verify_fresh>)->UseRealTime();
  benchmark::RegisterBenchmark("openssl_raw/reused_ctx", BM_OpenSslVerify<raw_verify_reused>)->UseRealTime();
  benchmark::RegisterBenchmark("derive_velk_id", BM_DeriveVelkId)->UseRealTime();

  benchmark::RegisterBenchmark("verify_registration_proof/all_cores", BM_VerifyRegistrationProof)
      ->Threads(cores)
      ->UseRealTime();
  benchmark::RegisterBenchmark("openssl_raw/fresh_ctx/all_cores", BM_OpenSslVerify<raw_verify_fresh>)
      ->Threads(cores)
      ->UseRealTime();

  // Takes the flags it knows out of argv; whatever is left is reported and ends the program before
  // a benchmark runs.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
