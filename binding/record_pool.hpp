// The memory an environment's records live in, and the set of its blocks.
// Plain C++: no Node header, so that native tests reach it directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace vantri_node::binding {

// A set of addresses: open addressing, linear probing, backward-shift
// deletion, so that a lookup is a few loads of one small table.
class AddressSet {
 public:
  [[gnu::always_inline]] bool contains(const void* p) const noexcept {
    // Null marks an empty slot, so it is never a member.
    if (slots_.empty() || p == nullptr) [[unlikely]] return false;
    for (std::size_t i = home(p);; i = (i + 1) & mask()) {
      if (slots_[i] == p) return true;
      if (slots_[i] == nullptr) return false;
    }
  }
  void insert(const void* p);
  void erase(const void* p) noexcept;
  std::size_t size() const noexcept { return size_; }
  template <class F>
  void for_each(F&& f) const {
    for (const void* p : slots_) {
      if (p != nullptr) f(p);
    }
  }

 private:
  std::size_t mask() const noexcept { return slots_.size() - 1; }
  std::size_t home(const void* p) const noexcept {
    const auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> 32) & mask();
  }
  void grow();

  std::vector<const void*> slots_;  // a power of two, at most half full
  std::size_t size_ = 0;
};

// The memory of every record an environment attaches, carved from blocks
// that the environment owns. An object's wrap slot is shared by every addon
// in the process, so a pointer found there is read only once its address
// proves it to be a live slot of these blocks: the block is found by masking
// the address, and only this pool's own memory is read to tell.
class RecordPool {
 public:
  static constexpr std::size_t kBlockSize = 16384;
  static constexpr std::size_t kSlotAlign = 16;
  static constexpr std::size_t kMaxSlot = 1024;

  RecordPool() = default;
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;
  ~RecordPool();

  template <class W, class... A>
  W* make(A&&... args) {
    static_assert(sizeof(W) <= kMaxSlot && alignof(W) <= kSlotAlign, "record too large for the pool's slots");
    constexpr std::size_t slot = (sizeof(W) + kSlotAlign - 1) / kSlotAlign;
    return new (allocate(slot)) W(std::forward<A>(args)...);
  }
  // Gives back a slot whose record has been destroyed.
  void release(void* slot) noexcept;

  // Whether `p` is the start of a slot holding a record; safe for any value.
  [[gnu::always_inline]] bool owns(const void* p) const noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t base = address & ~std::uintptr_t{kBlockSize - 1};
    if (base != recent_) [[unlikely]] {
      if (!blocks_.contains(reinterpret_cast<const void*>(base))) return false;
      recent_ = base;
    }
    const auto* block = reinterpret_cast<const Block*>(base);
    const std::uintptr_t granule = (address & (kBlockSize - 1)) / kSlotAlign;
    return (address & (kSlotAlign - 1)) == 0 && (block->live[granule / 64] >> (granule % 64) & 1) != 0;
  }
  std::size_t live() const noexcept { return live_; }

 private:
  static constexpr std::size_t kGranules = kBlockSize / kSlotAlign;
  struct Block {
    // Bit g is set while a record starts at byte g * kSlotAlign of the block.
    std::uint64_t live[kGranules / 64];
    std::uint32_t slot_size;   // bytes
    std::uint32_t capacity;
    std::uint32_t fresh;       // slots ever handed out, from the first
    std::uint32_t used;
    std::uint32_t size_class;
    void* free;                // free slots, linked through their first word
    Block* prev;               // among the blocks of its class with room
    Block* next;
  };
  static constexpr std::size_t kFirstSlot = (sizeof(Block) + kSlotAlign - 1) / kSlotAlign * kSlotAlign;
  static constexpr std::size_t kClasses = kMaxSlot / kSlotAlign + 1;

  static void mark(Block* b, const void* slot, bool in_use) noexcept {
    const std::uintptr_t granule = (reinterpret_cast<std::uintptr_t>(slot) & (kBlockSize - 1)) / kSlotAlign;
    const std::uint64_t bit = std::uint64_t{1} << (granule % 64);
    b->live[granule / 64] = in_use ? b->live[granule / 64] | bit : b->live[granule / 64] & ~bit;
  }
  void* allocate(std::size_t size_class);
  Block* new_block(std::size_t size_class);
  void link(Block* b) noexcept;
  void unlink(Block* b) noexcept;

  AddressSet blocks_;
  // The block found last, so that most checks skip the set; never a block's
  // address while it is unset, as blocks are aligned.
  static constexpr std::uintptr_t kNoBlock = 1;
  mutable std::uintptr_t recent_ = kNoBlock;
  std::array<Block*, kClasses> with_room_{};
  std::size_t live_ = 0;
};

}  // namespace vantri_node::binding
