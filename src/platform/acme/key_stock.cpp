#include "platform/acme/key_stock.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace velanx::platform::acme {
namespace asio = boost::asio;

// One coroutine waiting for a key. Only the waiter's executor touches result and timer.
struct KeyStock::Waiter {
  KeyKind kind = KeyKind::kECDSA;
  asio::any_io_executor executor;
  std::optional<Result<net::EvpPkeyPtr>> result;
  asio::steady_timer* timer = nullptr;  // the waiting coroutine's, null once it stopped waiting
};

namespace {

size_t Index(KeyKind kind) { return kind == KeyKind::kECDSA ? 0 : 1; }

// OpenSSL's progress callback: returning 0 aborts the generation.
int KeepGoing(EVP_PKEY_CTX* ctx) {
  const auto* abort = static_cast<const std::atomic<bool>*>(EVP_PKEY_CTX_get_app_data(ctx));
  return abort->load(std::memory_order_relaxed) ? 0 : 1;
}

}  // namespace

// Hands the outcome to the waiter on its own executor.
void KeyStock::Deliver(const std::shared_ptr<Waiter>& w, Result<net::EvpPkeyPtr> outcome) {
  auto made = std::make_shared<Result<net::EvpPkeyPtr>>(std::move(outcome));
  asio::post(w->executor, [w, made] {
    w->result.emplace(std::move(*made));
    if (w->timer != nullptr) w->timer->cancel();
  });
}

KeyStock::KeyStock(size_t spares) : spares_(spares) {
  thread_ = std::thread([this] { Run(); });
}

KeyStock::~KeyStock() { Stop(); }

void KeyStock::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  abort_ = true;
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<net::EvpPkeyPtr> KeyStock::Make(KeyKind kind) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, kind == KeyKind::kECDSA ? "EC" : "RSA", nullptr), EVP_PKEY_CTX_free);
  bool ok = ctx && EVP_PKEY_keygen_init(ctx.get()) == 1;
  if (kind == KeyKind::kECDSA) {
    ok = ok && EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") == 1;
  } else {
    ok = ok && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) == 1;
    if (ok) {
      EVP_PKEY_CTX_set_app_data(ctx.get(), &abort_);
      EVP_PKEY_CTX_set_cb(ctx.get(), KeepGoing);
    }
  }
  EVP_PKEY* key = nullptr;
  ok = ok && EVP_PKEY_generate(ctx.get(), &key) == 1;
  net::EvpPkeyPtr owned(key);
  ERR_clear_error();
  if (!ok || !owned) return Error("acme: cannot generate a certificate key");
  return owned;
}

bool KeyStock::NeedsSpareLocked(KeyKind* kind) const {
  if (spareFailed_) return false;
  for (KeyKind k : {KeyKind::kRSA, KeyKind::kECDSA}) {
    if (ready_[Index(k)].size() < spares_) {
      *kind = k;
      return true;
    }
  }
  return false;
}

void KeyStock::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    KeyKind spareKind = KeyKind::kECDSA;
    wake_.wait(lock, [&] { return stopping_ || !waiters_.empty() || NeedsSpareLocked(&spareKind); });
    if (stopping_) {
      for (auto& w : waiters_) Deliver(w, Error("acme: shutting down"));
      waiters_.clear();
      return;
    }
    if (!waiters_.empty()) {
      std::shared_ptr<Waiter> w = std::move(waiters_.front());
      waiters_.pop_front();
      lock.unlock();
      Deliver(w, Make(w->kind));
      lock.lock();
      continue;
    }
    lock.unlock();
    Result<net::EvpPkeyPtr> made = Make(spareKind);
    lock.lock();
    // Should making keys fail, stop making spares; each waiter then gets its own attempt's error.
    if (made.ok())
      ready_[Index(spareKind)].push_back(std::move(made).value());
    else
      spareFailed_ = true;
  }
}

std::shared_ptr<KeyStock::Waiter> KeyStock::Reserve(KeyKind kind, asio::any_io_executor executor) {
  auto w = std::make_shared<Waiter>();
  w->kind = kind;
  w->executor = std::move(executor);
  {
    std::lock_guard lock(mu_);
    auto& ready = ready_[Index(kind)];
    if (stopping_) {
      w->result.emplace(Error("acme: shutting down"));
      return w;
    }
    if (!ready.empty()) {
      w->result.emplace(std::move(ready.front()));
      ready.pop_front();
    } else {
      waiters_.push_back(w);
    }
  }
  wake_.notify_one();  // make the key, or the next spare
  return w;
}

asio::awaitable<Result<net::EvpPkeyPtr>> KeyStock::Collect(std::shared_ptr<Waiter> w) {
  if (!w->result) {
    asio::steady_timer timer(w->executor, asio::steady_timer::time_point::max());
    w->timer = &timer;
    // The timer must not be cancelled through a dangling pointer should this frame go first.
    struct Unhook {
      Waiter* w;
      ~Unhook() { w->timer = nullptr; }
    } unhook{w.get()};
    while (!w->result) {
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  co_return std::move(*w->result);
}

asio::awaitable<Result<net::EvpPkeyPtr>> KeyStock::Take(KeyKind kind) {
  std::shared_ptr<Waiter> w = Reserve(kind, co_await asio::this_coro::executor);
  co_return co_await Collect(std::move(w));
}

}  // namespace velanx::platform::acme
