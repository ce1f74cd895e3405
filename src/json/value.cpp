#include "json/value.hpp"

#include <algorithm>

namespace korva::json {

namespace {
struct KeyLess {
  bool operator()(const Member& m, std::string_view k) const { return m.key < k; }
};
}  // namespace

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it != members_.end() && it->key == key) return &it->value;
  return nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it != members_.end() && it->key == key) return &it->value;
  return nullptr;
}

Value& Object::operator[](std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it != members_.end() && it->key == key) return it->value;
  it = members_.insert(it, Member{std::string(key), Value()});
  return it->value;
}

void Object::insert_or_assign(std::string key, Value v) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
  if (it != members_.end() && it->key == key) {
    it->value = std::move(v);
    return;
  }
  members_.insert(it, Member{std::move(key), std::move(v)});
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it != members_.end() && it->key == key) {
    members_.erase(it);
    return true;
  }
  return false;
}

void Object::append_unsorted(std::string key, Value v) {
  members_.push_back(Member{std::move(key), std::move(v)});
}

void Object::normalize() {
  const std::size_t n = members_.size();
  if (n < 2) return;
  // Fast path: already strictly ascending (the common case for written JSON).
  std::size_t i = 1;
  while (i < n && members_[i - 1].key < members_[i].key) ++i;
  if (i == n) return;
  if (n <= 32) {
    // Small objects: stable insertion sort, no temporary buffer.
    for (; i < n; ++i) {
      if (!(members_[i].key < members_[i - 1].key)) continue;
      Member m = std::move(members_[i]);
      std::size_t j = i;
      while (j > 0 && m.key < members_[j - 1].key) {
        members_[j] = std::move(members_[j - 1]);
        --j;
      }
      members_[j] = std::move(m);
    }
  } else {
    std::stable_sort(members_.begin(), members_.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
  }
  // Among equal keys the last one (in input order) wins.
  std::size_t w = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (r + 1 < n && members_[r + 1].key == members_[r].key) continue;
    if (w != r) members_[w] = std::move(members_[r]);
    ++w;
  }
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(w), members_.end());
}

bool Object::operator==(const Object& o) const { return members_ == o.members_; }

double Value::number_as_f64() const {
  switch (kind()) {
    case Kind::u64: return static_cast<double>(as_u64());
    case Kind::i64: return static_cast<double>(as_i64());
    case Kind::f64: return as_f64();
    default: throw std::bad_variant_access();
  }
}

const Value* Value::get(std::string_view key) const {
  const Object* o = if_object();
  return o ? o->find(key) : nullptr;
}

}  // namespace korva::json
