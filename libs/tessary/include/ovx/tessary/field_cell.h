// A shared field cell: a reference-counted handle to one field behind its own read/write lock.
//
// Copying a cell copies the handle, so every copy sees and changes the same field. Like a
// shared_ptr, constness of the handle does not make the field read-only: the lock, not the
// handle, guards it. Each access object holds the lock until it is destroyed.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace ovx::tessary {

template <typename Field>
class FieldCell {
 public:
  // Read access; holds the cell's read lock for its lifetime.
  class Reader {
   public:
    const Field& operator*() const { return *field_; }
    const Field* operator->() const { return field_; }

   private:
    friend class FieldCell;
    Reader(std::shared_mutex& mutex, const Field& field) : lock_(mutex), field_(&field) {}
    std::shared_lock<std::shared_mutex> lock_;
    const Field* field_;
  };

  // Write access; holds the cell's write lock for its lifetime.
  class Writer {
   public:
    Field& operator*() const { return *field_; }
    Field* operator->() const { return field_; }

   private:
    friend class FieldCell;
    Writer(std::shared_mutex& mutex, Field& field) : lock_(mutex), field_(&field) {}
    std::unique_lock<std::shared_mutex> lock_;
    Field* field_;
  };

  explicit FieldCell(Field field) : state_(std::make_shared<State>(std::move(field))) {}

  // Blocks until the lock is granted. A thread must not hold two accesses to one cell.
  Reader read() const { return Reader(state_->mutex, state_->field); }
  Writer write() const { return Writer(state_->mutex, state_->field); }

  // A copy of the field taken under the read lock.
  Field snapshot() const { return *read(); }

  // True when both handles lead to the same field.
  bool shares_with(const FieldCell& other) const { return state_ == other.state_; }

 private:
  struct State {
    explicit State(Field f) : field(std::move(f)) {}
    std::shared_mutex mutex;
    Field field;
  };
  std::shared_ptr<State> state_;
};

}  // namespace ovx::tessary
