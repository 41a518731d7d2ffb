#include "ovx/random_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <openssl/crypto.h>

#include "ovx/os_random.h"

namespace ovx {
namespace {

constexpr std::size_t kPageBytes = 4096;

// One page: the count of bytes not yet handed out, then the bytes. A page wiped on fork reads
// as empty, which makes the child refill before its first draw.
struct Page {
  std::size_t available;
  std::uint8_t bytes[kPageBytes - sizeof(std::size_t)];
};
static_assert(sizeof(Page) == kPageBytes);
constexpr std::size_t kCapacity = sizeof(Page::bytes);

// Above this a request gains nothing from the pool and would drain it.
constexpr std::size_t kLargestPooled = 256;

thread_local bool skip_wipe_on_fork = false;

class Pool {
 public:
  Pool() {
    void* p = ::mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    if (p == MAP_FAILED) return;
    page_ = static_cast<Page*>(p);  // zero-filled: empty
    (void)::madvise(p, kPageBytes, MADV_DONTDUMP);
    if (skip_wipe_on_fork || ::madvise(p, kPageBytes, MADV_WIPEONFORK) != 0) {
      owner_ = ::getpid();
    }
  }
  ~Pool() {
    if (page_ == nullptr) return;
    OPENSSL_cleanse(page_, kPageBytes);
    ::munmap(page_, kPageBytes);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  bool fill(std::span<std::uint8_t> out) {
    if (page_ == nullptr || out.size() > kLargestPooled) return fill_os_random(out);
    if (owner_ != 0) {
      const pid_t now = ::getpid();
      if (now != owner_) {
        // A child of a fork: what is left is also its parent's next bytes.
        OPENSSL_cleanse(page_, kPageBytes);
        owner_ = now;
      }
    }
    if (page_->available < out.size()) {
      // The remainder is overwritten, never handed out.
      if (!fill_os_random(page_->bytes)) {
        OPENSSL_cleanse(page_, kPageBytes);
        return false;
      }
      page_->available = kCapacity;
    }
    std::uint8_t* from = page_->bytes + (kCapacity - page_->available);
    std::memcpy(out.data(), from, out.size());
    OPENSSL_cleanse(from, out.size());
    page_->available -= out.size();
    return true;
  }

 private:
  Page* page_ = nullptr;
  pid_t owner_ = 0;  // set only when the page is not wiped on fork
};

}  // namespace

bool fill_pooled_random(std::span<std::uint8_t> out) {
  thread_local Pool pool;
  return pool.fill(out);
}

namespace detail {
void random_pool_without_wipe_on_fork_for_testing() { skip_wipe_on_fork = true; }
}  // namespace detail

}  // namespace ovx
