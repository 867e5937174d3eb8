#include "binding/record_pool.hpp"

#include <cstdlib>
#include <cstring>
#ifdef _WIN32
#include <malloc.h>
#endif

namespace vantri_node::binding {

namespace {

// A block is aligned to its size, so that masking a record's address finds it.
// The Windows C runtime has no aligned_alloc; its aligned blocks need their own free.
void* allocate_block() noexcept {
#ifdef _WIN32
  return _aligned_malloc(RecordPool::kBlockSize, RecordPool::kBlockSize);
#else
  return std::aligned_alloc(RecordPool::kBlockSize, RecordPool::kBlockSize);
#endif
}

void free_block(void* b) noexcept {
#ifdef _WIN32
  _aligned_free(b);
#else
  std::free(b);
#endif
}

}  // namespace

void AddressSet::grow() {
  std::vector<const void*> old(slots_.empty() ? 16 : slots_.size() * 2, nullptr);
  old.swap(slots_);
  for (const void* p : old) {
    if (p == nullptr) continue;
    std::size_t i = home(p);
    while (slots_[i] != nullptr) i = (i + 1) & mask();
    slots_[i] = p;
  }
}

void AddressSet::insert(const void* p) {
  if ((size_ + 1) * 2 > slots_.size()) grow();
  std::size_t i = home(p);
  while (slots_[i] != nullptr) i = (i + 1) & mask();
  slots_[i] = p;
  ++size_;
}

void AddressSet::erase(const void* p) noexcept {
  if (slots_.empty()) return;
  std::size_t i = home(p);
  while (slots_[i] != p) {
    if (slots_[i] == nullptr) return;
    i = (i + 1) & mask();
  }
  // Backward-shift deletion: move later entries of the run into the gap, so
  // that no probe sequence is broken and no tombstones are needed.
  for (std::size_t j = (i + 1) & mask(); slots_[j] != nullptr; j = (j + 1) & mask()) {
    const std::size_t h = home(slots_[j]);
    // Entry j may fill the gap at i unless its home lies cyclically in (i, j].
    const bool stays = (i <= j) ? (i < h && h <= j) : (i < h || h <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = nullptr;
  --size_;
}

RecordPool::~RecordPool() {
  blocks_.for_each([](const void* b) { free_block(const_cast<void*>(b)); });
}

void RecordPool::link(Block* b) noexcept {
  b->prev = nullptr;
  b->next = with_room_[b->size_class];
  if (b->next != nullptr) b->next->prev = b;
  with_room_[b->size_class] = b;
}

void RecordPool::unlink(Block* b) noexcept {
  if (b->prev != nullptr) b->prev->next = b->next;
  else with_room_[b->size_class] = b->next;
  if (b->next != nullptr) b->next->prev = b->prev;
  b->prev = b->next = nullptr;
}

RecordPool::Block* RecordPool::new_block(std::size_t size_class) {
  void* memory = allocate_block();
  if (memory == nullptr) throw std::bad_alloc();
  try {
    blocks_.insert(memory);
  } catch (...) {
    free_block(memory);  // not in the set, so not ours to keep
    throw;
  }
  auto* b = new (memory) Block{};
  b->slot_size = static_cast<std::uint32_t>(size_class * kSlotAlign);
  b->capacity = static_cast<std::uint32_t>((kBlockSize - kFirstSlot) / b->slot_size);
  b->fresh = 0;
  b->used = 0;
  b->size_class = static_cast<std::uint32_t>(size_class);
  link(b);
  return b;
}

void* RecordPool::allocate(std::size_t size_class) {
  Block* b = with_room_[size_class];
  if (b == nullptr) b = new_block(size_class);
  void* slot = nullptr;
  if (b->free != nullptr) {
    slot = b->free;
    std::memcpy(&b->free, slot, sizeof(void*));
  } else {
    slot = reinterpret_cast<char*>(b) + kFirstSlot + std::size_t{b->fresh} * b->slot_size;
    ++b->fresh;
  }
  mark(b, slot, true);
  if (++b->used == b->capacity) unlink(b);
  ++live_;
  return slot;
}

void RecordPool::release(void* slot) noexcept {
  auto* b = reinterpret_cast<Block*>(reinterpret_cast<std::uintptr_t>(slot) & ~std::uintptr_t{kBlockSize - 1});
  mark(b, slot, false);
  std::memcpy(slot, &b->free, sizeof(void*));
  b->free = slot;
  if (b->used-- == b->capacity) link(b);
  --live_;
  // An empty block goes back, unless it is the last of its class with room:
  // a loop that makes and drops one object must not map a block each time.
  if (b->used == 0 && !(with_room_[b->size_class] == b && b->next == nullptr)) {
    unlink(b);
    blocks_.erase(b);
    if (recent_ == reinterpret_cast<std::uintptr_t>(b)) recent_ = kNoBlock;
    free_block(b);
  }
}

}  // namespace vantri_node::binding
