// Native records attached to script objects, and the per-environment state
// the module needs when it makes instances of its own classes.
#pragma once

#include "binding/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace vantri_node::binding {

struct WrapHeader;

// What the binding layer knows of a script class: its names for messages and
// how to free a record attached for it.
struct ClassInfo {
  std::string_view name;       // script name, e.g. "RadioConfig"
  std::string_view type_path;  // native type path named by construction failures
  void (*destroy)(WrapHeader*) noexcept;
};

// Every attached record starts with the class it was attached for, so that an
// accessor can refuse a record of another class.
struct WrapHeader {
  const ClassInfo* cls;
};

template <class R>
struct Wrapped : WrapHeader {
  template <class... A>
  explicit Wrapped(const ClassInfo* c, A&&... args) : WrapHeader{c}, record(std::forward<A>(args)...) {}
  R record;
};

// Ends the record's life; its slot goes back to the pool that holds it.
template <class R>
void destroy_wrapped(WrapHeader* header) noexcept {
  static_cast<Wrapped<R>*>(header)->~Wrapped<R>();
}

// Specialised once per record type by the file that defines its script class:
//   template <> struct ScriptClass<Record> { static constexpr ClassInfo info = class_info<Record>("Name", "path"); };
template <class R>
struct ScriptClass;

template <class R>
constexpr ClassInfo class_info(std::string_view name, std::string_view type_path) {
  return ClassInfo{name, type_path, &destroy_wrapped<R>};
}

template <class R>
constexpr const ClassInfo* info_of() noexcept {
  return &ScriptClass<R>::info;
}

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

// Per-environment state, kept as the environment's instance data. It lives
// until the environment has shut down and its last record is freed, in
// whichever order the host runs those finalizers.
struct EnvState {
  static constexpr std::size_t kMaxClasses = 16;
  struct Constructor {
    const ClassInfo* cls;
    napi_ref ref;
  };
  std::array<Constructor, kMaxClasses> constructors{};
  std::size_t constructor_count = 0;
  // Set only while the module itself constructs an instance of one of its
  // classes; constructors then return the bare object and attach nothing.
  bool constructing = false;
  bool environment_gone = false;
  RecordPool records;

  const Constructor* find_constructor(const ClassInfo* cls) const noexcept;
};

Result<EnvState*> env_state(napi_env env);

// The one finalizer every attachment registers; its hint is the EnvState.
void finalize_wrapped(napi_env env, void* data, void* hint) noexcept;

// Hands the record to the object; on failure the record is freed at once.
napi_status attach_header(napi_env env, EnvState& state, napi_value object, WrapHeader* header);

template <class R, class... A>
Result<void> attach_record(napi_env env, EnvState& state, napi_value object, std::string_view failure_message,
                           A&&... args) {
  const napi_status s =
      attach_header(env, state, object, state.records.make<Wrapped<R>>(info_of<R>(), std::forward<A>(args)...));
  if (s != napi_ok) [[unlikely]] return Error(s, std::string{failure_message});
  return {};
}

// Whether `v` is an instance of the class in this environment, record or not
// (an object made from its prototype, say). Only for telling failures apart:
// `instanceof` may run script code.
bool is_instance_of(napi_env env, napi_value v, const ClassInfo* cls) noexcept;
template <class R>
bool is_instance_of(napi_env env, napi_value v) noexcept {
  return is_instance_of(env, v, info_of<R>());
}

// "<prefix><type path>`", for the failures of making an instance from native code.
Error class_error(napi_status status, std::string_view prefix, const ClassInfo* cls);

// A new, bare instance of the class, made under the construction marker.
Result<napi_value> new_bare_instance(napi_env env, EnvState& state, const ClassInfo* cls);

// A new script object of R's class that owns the given record.
template <class R>
Result<napi_value> to_script_object(napi_env env, R record) {
  auto state = env_state(env);
  if (!state) return std::move(state).error();
  auto object = new_bare_instance(env, **state, info_of<R>());
  if (!object) return object;
  const napi_status s =
      attach_header(env, **state, *object, (*state)->records.make<Wrapped<R>>(info_of<R>(), std::move(record)));
  if (s != napi_ok) [[unlikely]] return class_error(s, "Failed to wrap native object of class `", info_of<R>());
  return object;
}

}  // namespace vantri_node::binding
