#include "platform/acme/key_stock.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

namespace velanx::platform::acme {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> TakeInto(KeyStock* stock, KeyKind kind, std::vector<Result<net::EvpPkeyPtr>>* out) {
  out->push_back(co_await stock->Take(kind));
}

// Takes n keys of each kind at once, from coroutines on one thread.
std::vector<Result<net::EvpPkeyPtr>> TakeMany(KeyStock& stock, int n) {
  asio::io_context io;
  std::vector<Result<net::EvpPkeyPtr>> got;
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(io, TakeInto(&stock, KeyKind::kRSA, &got), asio::detached);
    asio::co_spawn(io, TakeInto(&stock, KeyKind::kECDSA, &got), asio::detached);
  }
  io.run();
  return got;
}

TEST(KeyStockTest, EveryTakerGetsItsOwnKeyOfTheKindItAskedFor) {
  for (size_t spares : {size_t{0}, size_t{1}}) {
    KeyStock stock(spares);
    const auto got = TakeMany(stock, 3);
    ASSERT_EQ(got.size(), 6u);
    int rsa = 0, ecdsa = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(got[i].ok()) << got[i].error().Message();
      EVP_PKEY* key = got[i].value().get();
      if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        ++rsa;
        EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
      } else {
        ++ecdsa;
        char group[32] = {};
        size_t len = 0;
        ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &len), 1);
        EXPECT_STREQ(group, "prime256v1");
      }
      for (size_t j = 0; j < i; ++j) EXPECT_NE(EVP_PKEY_eq(key, got[j].value().get()), 1) << i << " " << j;
    }
    EXPECT_EQ(rsa, 3);
    EXPECT_EQ(ecdsa, 3);
  }
}

TEST(KeyStockTest, StopEndsAKeyInTheMakingAndLaterTakesFail) {
  KeyStock stock(0);
  asio::io_context io;
  std::vector<Result<net::EvpPkeyPtr>> got;
  asio::co_spawn(io, TakeInto(&stock, KeyKind::kRSA, &got), asio::detached);
  io.poll();  // the taker now waits for the stock's thread
  stock.Stop();
  io.run();  // finishes: the aborted attempt (or a key done just before) reaches the taker
  ASSERT_EQ(got.size(), 1u);

  got.clear();
  asio::co_spawn(io, TakeInto(&stock, KeyKind::kECDSA, &got), asio::detached);
  io.restart();
  io.run();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].ok());
}

}  // namespace
}  // namespace velanx::platform::acme
