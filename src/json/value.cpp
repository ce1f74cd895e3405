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
  if (members_.size() < 2) return;
  // Fast path: already strictly ascending (the common case for written JSON).
  bool sorted = true;
  for (std::size_t i = 1; i < members_.size(); ++i) {
    if (!(members_[i - 1].key < members_[i].key)) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  // Among equal keys the last one (in input order) wins.
  std::vector<Member> out;
  out.reserve(members_.size());
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i + 1 < members_.size() && members_[i + 1].key == members_[i].key) continue;
    out.push_back(std::move(members_[i]));
  }
  members_ = std::move(out);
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
