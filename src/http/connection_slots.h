// Who holds an open connection, told by a word that outlives it. Connections
// stay in the edge-triggered epoll set from accept to close, so an event can
// arrive while a worker serves the connection, or just after it closed. Each
// event names a slot and the generation of the connection in it; the slot's
// claim word says whether that connection is parked (idle), held by a worker,
// or held with an event come in meanwhile (again). A worker takes a connection
// only by turning idle into held; an event for a held one leaves "again" for
// its holder, who has epoll look once more before it lets go. Closing moves
// the slot to the next generation, so an event that was on its way names a
// generation that has passed and is dropped without touching the freed
// connection. Slots are never freed while the table lives.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace http {

struct OpenConnection;

class ConnectionSlots {
 public:
  // The most slots the epoll data word can name.
  static constexpr std::size_t kMostSlots = (std::size_t{1} << 24) - 2;

  explicit ConnectionSlots(std::size_t capacity);
  ~ConnectionSlots();
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // Under the owner's lock, as is give(). The connection gets a slot, held by
  // the caller; false when all slots are in use.
  bool take(OpenConnection& c);
  // After the connection's socket is closed: its slot passes to the next
  // generation and becomes free.
  void give(OpenConnection& c);

  // On an event: the connection, now held by the caller; nullptr when it is
  // held by another (told to look again), closed, or data names no slot.
  OpenConnection* claim(std::uint64_t data);
  // What the connection's epoll events carry: its slot and generation.
  static std::uint64_t eventData(const OpenConnection& c);
  // By the holder: lets the connection go idle. False when an event came in
  // while it was held; it stays held, and the holder has epoll look again.
  bool release(const OpenConnection& c);

 private:
  struct Slot {
    std::atomic<std::uint64_t> word{0};  // generation << 2 | state
    OpenConnection* connection = nullptr;
  };
  static constexpr std::size_t kChunk = 1024;

  Slot* find(std::uint32_t index) const;

  const std::size_t capacity_;
  std::size_t chunkCount_;
  // Chunks appear while workers read them: published by an atomic, owned below.
  std::unique_ptr<std::atomic<Slot*>[]> chunks_;
  std::vector<std::unique_ptr<Slot[]>> owned_;  // under the owner's lock
  std::vector<std::uint32_t> free_;             // under the owner's lock
  std::uint32_t used_ = 0;                      // slots ever handed out; under the owner's lock
};

}  // namespace http
