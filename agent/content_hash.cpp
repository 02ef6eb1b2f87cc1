// SHA-256 through OpenSSL: the algorithm fetched once per thread and a context kept, since a
// one-shot digest looks the algorithm up and allocates a context for every block.
#include "agent/content_hash.h"

#include <openssl/evp.h>

#include "agent/block_reader.h"

namespace agent {

namespace {

// Computes SHA-256 digests in two ways: Sha256 keeps a context of its own from construction to
// Final, while HashOf runs a complete digest on a context that belongs to the calling thread. Both
// take the algorithm from Algorithm, which fetches it on a thread's first call and frees it when
// the thread ends. Digest failures surface as AgentError, and Hex turns a finished digest into
// lower-case text.
EVP_MD* Algorithm() {
    thread_local struct Holder {
        EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        ~Holder() { EVP_MD_free(md); }
    } holder;
    if (holder.md == nullptr) throw AgentError("cannot load SHA-256");
    return holder.md;
}

}  // namespace

struct Sha256::Context {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : context_(new Context{EVP_MD_CTX_new()}) {
    if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, Algorithm(), nullptr) != 1) {
        EVP_MD_CTX_free(context_->ctx);
        delete context_;
        throw AgentError("cannot start a SHA-256 digest");
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(context_->ctx);
    delete context_;
}

void Sha256::Update(const void* data, size_t length) {
    if (EVP_DigestUpdate(context_->ctx, data, length) != 1) throw AgentError("SHA-256 digest failed");
}

ContentHash Sha256::Final() {
    ContentHash hash;
    unsigned int length = 0;
    // A finalised context takes no more data until it is initialised again, and nothing here does
    // that, so one Sha256 object yields one digest.
    if (EVP_DigestFinal_ex(context_->ctx, hash.Bytes.data(), &length) != 1 || length != hash.Bytes.size()) {
        throw AgentError("SHA-256 digest failed");
    }
    return hash;
}

ContentHash HashOf(const void* data, size_t length) {
    thread_local struct Holder {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Holder() { EVP_MD_CTX_free(ctx); }
    } holder;
    ContentHash hash;
    unsigned int digestLength = 0;
    // Initialising afresh on each call discards whatever an earlier digest on this thread left in
    // the context.
    if (holder.ctx == nullptr || EVP_DigestInit_ex(holder.ctx, Algorithm(), nullptr) != 1 ||
        EVP_DigestUpdate(holder.ctx, data, length) != 1 ||
        EVP_DigestFinal_ex(holder.ctx, hash.Bytes.data(), &digestLength) != 1) {
        throw AgentError("cannot compute a SHA-256 checksum");
    }
    return hash;
}

std::string ContentHash::Hex() const {
    static const char hex[] = "0123456789abcdef";
    std::string text(2 * Bytes.size(), '0');
    for (size_t i = 0; i < Bytes.size(); ++i) {
        // High four bits first: a byte 0xA7 at index 1 puts 'a' at position 2 and '7' at position
        // 3.
        text[2 * i] = hex[Bytes[i] >> 4];
        text[2 * i + 1] = hex[Bytes[i] & 15];
    }
    return text;
}

}  // namespace agent
