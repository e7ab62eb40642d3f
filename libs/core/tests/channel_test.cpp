#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/shared_doc.hpp"

namespace plenk {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ValuesFromSeveralSendersArriveInOrderPerSender) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([tx = tx, t] {
      for (int i = 0; i < 1000; ++i) EXPECT_FALSE(tx.send(t * 1000 + i).has_value());
    });
  }
  tx.reset();
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto v = rx.recv()) {
    int sender = *v / 1000;
    EXPECT_GT(*v % 1000, last[sender]);
    last[sender] = *v % 1000;
    ++count;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(count, 4000);
  EXPECT_TRUE(rx.disconnected());
}

TEST(Channel, SendAfterReceiverIsGoneHandsTheValueBack) {
  auto [tx, rx] = make_channel<std::string>();
  rx.close();
  auto back = tx.send("lost");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "lost");
  EXPECT_FALSE(tx.connected());
}

TEST(Channel, TryRecvTellsEmptyFromDisconnected) {
  auto [tx, rx] = make_channel<int>();
  Receiver<int>::Status status{};
  EXPECT_FALSE(rx.try_recv(&status));
  EXPECT_EQ(status, Receiver<int>::Status::Empty);
  tx.send(7);
  tx.reset();
  EXPECT_EQ(rx.try_recv(&status), 7);
  EXPECT_EQ(status, Receiver<int>::Status::Value);
  EXPECT_FALSE(rx.try_recv(&status));
  EXPECT_EQ(status, Receiver<int>::Status::Disconnected);
}

TEST(Channel, RecvForWaitsAtMostItsTimeout) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_FALSE(rx.recv_for(20ms));
  std::thread later([tx = tx] {
    std::this_thread::sleep_for(10ms);
    tx.send(3);
  });
  EXPECT_EQ(rx.recv_for(60s), 3);
  later.join();
}

TEST(SharedDocument, EditsUnderTheLockAreSeenWhole) {
  auto shared = std::make_shared<SharedDocument>(Document(TakeoffData{}, {{612, 792}}, "me"));
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) {
      auto doc = shared->lock();
      doc->edit("Count", [](TakeoffData& d) {
        Mark m;
        m.id = "m" + std::to_string(d.marks.size());
        m.page = 1;
        d.marks.push_back(m);
      });
    }
  });
  for (int i = 0; i < 100; ++i) {
    auto doc = shared->lock();
    EXPECT_EQ(doc->changes, doc->data.marks.size());
  }
  writer.join();
  EXPECT_EQ(shared->lock()->data.marks.size(), 100u);
}

TEST(SharedDocument, TryLockFailsWhileAnotherThreadHoldsIt) {
  SharedDocument shared(Document(TakeoffData{}, {}, ""));
  auto held = shared.lock();
  std::thread other([&] { EXPECT_FALSE(shared.try_lock().has_value()); });
  other.join();
}

#ifndef NDEBUG
TEST(SharedDocumentDeathTest, TakingTheLockTwiceOnOneThreadAborts) {
  SharedDocument shared(Document(TakeoffData{}, {}, ""));
  EXPECT_DEATH(
      {
        auto a = shared.lock();
        auto b = shared.lock();
      },
      "taken twice");
}
#endif

}  // namespace
}  // namespace plenk
