#pragma once
// Type-erased value nodes: the cores of the channel and the one-shot move these opaque boxes, so the
// typed headers stay thin and the locking code is compiled once.
#include <memory>
#include <utility>

namespace corvane::async::detail {

struct Node {
  virtual ~Node() = default;
};

template <class T>
struct ValueNode final : Node {
  explicit ValueNode(T v) : value(std::move(v)) {}
  T value;
};

using NodePtr = std::unique_ptr<Node>;

template <class T>
NodePtr box(T value) {
  return std::make_unique<ValueNode<T>>(std::move(value));
}

template <class T>
T unbox(NodePtr& node) {
  return std::move(static_cast<ValueNode<T>&>(*node).value);
}

}  // namespace corvane::async::detail
