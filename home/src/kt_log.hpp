// The home's key-transparency log: every attestation it issues is appended as one leaf, heads are
// cosigned by the configured test witnesses, and proofs are served for the head of the moment. Fault
// switches make it lie in each way a client must catch.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "home/src/faults.hpp"
#include "home/src/http.hpp"
#include "home/src/store.hpp"
#include "wexa-base/src/bytes.hpp"
#include "wexa-kt/src/log.hpp"
#include "wexa-proto/src/attestation.hpp"

namespace wexa_home {

// One entry of a leaves page, and the answer of an index lookup.
struct KtLeafItem {
    std::uint64_t index{};
    wexa_proto::SignedAttestation attestation;
    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("index", &KtLeafItem::index),
                          j::required("attestation", &KtLeafItem::attestation)};
    }
};

struct KtIndexAnswer {
    std::uint64_t index{};
    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("index", &KtIndexAnswer::index)};
    }
};

class KtLog {
  public:
    static constexpr std::uint64_t kMaxPage = 500;

    // Witnesses by their 32-byte Ed25519 seeds.
    explicit KtLog(std::vector<wexa_base::Bytes> witness_seeds);

    void append(const wexa_proto::SignedAttestation& attestation);
    // (key id, base64 public key) of each witness, for the clients' endpoints.
    std::vector<std::pair<std::string, std::string>> witnesses() const;
    void set_faults(KtFaults faults);
    std::uint64_t size() const;

    // The answers of the log's routes; `query` holds the decoded query parameters.
    Answer<http::Reply> cosigned(std::uint64_t now) const;
    Answer<http::Reply> inclusion(const std::map<std::string, std::string>& query) const;
    Answer<http::Reply> consistency(const std::map<std::string, std::string>& query) const;
    Answer<http::Reply> index(const std::map<std::string, std::string>& query) const;
    Answer<http::Reply> leaves(const std::map<std::string, std::string>& query) const;

  private:
    struct Tree {
        // levels[l][i]: the hash of the 2^l leaves from i * 2^l; only complete subtrees are kept.
        std::vector<std::vector<wexa_kt::Hash>> levels;
        void push(const wexa_kt::Hash& leaf);
        wexa_kt::Hash root(std::uint64_t start, std::uint64_t n) const;
        void path(std::uint64_t m, std::uint64_t start, std::uint64_t n,
                  std::vector<wexa_kt::Hash>& out) const;
        void proof(std::uint64_t m, std::uint64_t start, std::uint64_t n, bool whole,
                   std::vector<wexa_kt::Hash>& out) const;
    };
    std::uint64_t served_size() const;  // under mu_
    const Tree& served_tree() const;    // under mu_
    std::string encode_proof(const std::vector<wexa_kt::Hash>& hashes) const;

    struct Witness {
        wexa_base::Bytes seed;
        wexa_crypto::ed25519::PublicKey pub;
        std::string id;
    };
    std::vector<Witness> witnesses_;

    mutable std::mutex mu_;
    std::vector<wexa_proto::SignedAttestation> leaves_;
    std::map<std::string, std::uint64_t> by_lookup_key_;
    Tree tree_;
    Tree forked_;  // the same log with leaf 0 altered, kept while the fork is on
    KtFaults faults_;
    std::uint64_t frozen_size_ = 0;
};

// The lookup key of a leaf: base64 of SHA-256 of its leaf bytes.
std::string kt_lookup_key(const wexa_proto::SignedAttestation& attestation);

}  // namespace wexa_home
