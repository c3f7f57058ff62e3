#pragma once
// Propagation over std::expected, so the happy path reads straight.
//
//   auto v = TRY(parse(x));                 // returns the error if there is one, else yields the value
//   auto v = TRY_MAP(other(x), to_mine);    // an error of another component, mapped explicitly
//   CO_TRY_ASSIGN(auto v, co_await f());    // the coroutine twin: a declaration, expands to plain statements
//   CO_TRY(co_await g());                   // the same for expected<void, E>
//   CO_TRY_MAP(check(x), to_mine);          // and for expected<void, E> of another component
//
// TRY uses a GNU statement expression; g++ 12 cannot co_await inside one, hence the declaration form
// for coroutines. Never convert an expected<bool, E1> holding an error into expected<bool, E2>
// (libstdc++ 12 yields `false`): map the error with TRY_MAP.
//
// Propagation is written by hand only where these cannot express it: in functions that return the error
// itself or a plain value rather than an expected (the reader's describe-what-was-found helpers, the
// optional readers), and where the error is inspected before it travels on (a missing credential that
// means "none", a failure that is logged and then folded into a list of outcomes).
#include <expected>
#include <utility>

#define CORVANE_CONCAT_INNER(a, b) a##b
#define CORVANE_CONCAT(a, b) CORVANE_CONCAT_INNER(a, b)
#define CORVANE_UNIQUE(name) CORVANE_CONCAT(name, __LINE__)

#define TRY(expr)                                                  \
  ({                                                               \
    auto&& corvane_try_r_ = (expr);                                \
    if (!corvane_try_r_) [[unlikely]]                              \
      return ::std::unexpected(::std::move(corvane_try_r_).error()); \
    ::std::move(corvane_try_r_).value();                           \
  })

#define TRY_MAP(expr, fn)                                                \
  ({                                                                     \
    auto&& corvane_try_r_ = (expr);                                      \
    if (!corvane_try_r_) [[unlikely]]                                    \
      return ::std::unexpected((fn)(::std::move(corvane_try_r_).error())); \
    ::std::move(corvane_try_r_).value();                                 \
  })

#define CO_TRY_ASSIGN(decl, expr)                                                 \
  auto CORVANE_UNIQUE(corvane_co_try_r_) = (expr);                                \
  if (!CORVANE_UNIQUE(corvane_co_try_r_)) [[unlikely]]                            \
    co_return ::std::unexpected(::std::move(CORVANE_UNIQUE(corvane_co_try_r_)).error()); \
  decl = ::std::move(CORVANE_UNIQUE(corvane_co_try_r_)).value()

#define CO_TRY_MAP_ASSIGN(decl, expr, fn)                                                \
  auto CORVANE_UNIQUE(corvane_co_try_r_) = (expr);                                       \
  if (!CORVANE_UNIQUE(corvane_co_try_r_)) [[unlikely]]                                   \
    co_return ::std::unexpected((fn)(::std::move(CORVANE_UNIQUE(corvane_co_try_r_)).error())); \
  decl = ::std::move(CORVANE_UNIQUE(corvane_co_try_r_)).value()

#define CO_TRY_MAP(expr, fn)                                                      \
  do {                                                                            \
    auto corvane_co_try_v_ = (expr);                                              \
    if (!corvane_co_try_v_) [[unlikely]]                                          \
      co_return ::std::unexpected((fn)(::std::move(corvane_co_try_v_).error()));  \
  } while (0)

#define CO_TRY(expr)                                                              \
  do {                                                                            \
    auto corvane_co_try_v_ = (expr);                                              \
    if (!corvane_co_try_v_) [[unlikely]]                                          \
      co_return ::std::unexpected(::std::move(corvane_co_try_v_).error());        \
  } while (0)
