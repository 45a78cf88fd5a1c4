// std::expected for toolchains whose standard library leaves it out.
//
// g++ 12 provides <expected>; clang (used only for the fuzz build) with the same libstdc++ does
// not, because libstdc++ gates it on a concepts level clang does not claim. This fills in the
// subset the code base uses, with the standard names, only when the library lacks it.
#pragma once

#include <version>
#if __has_include(<expected>)
#include <expected>
#endif

#if !defined(__cpp_lib_expected)

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Marks a value as an error, so that expected can choose its error side by type even when T and E
// are the same or convert to each other.
template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(const E& e) : e_(e) {}
  constexpr explicit unexpected(E&& e) : e_(std::move(e)) {}
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }

 private:
  E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

// The explicit default constructor keeps a plain {} from turning into this tag and selecting the
// error constructor by accident.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Carries its own copy of the error, so it remains readable after the expected that threw it is
// gone.
template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E e) : e_(std::move(e)) {}
  const char* what() const noexcept override { return "bad expected access"; }
  const E& error() const& noexcept { return e_; }

 private:
  E e_;
};

// Holds either a value at variant index 0 or an error at index 1. The alternatives are picked by
// index, not by type, so T and E may be the same type.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected() requires is_default_constructible_v<T> : v_(in_place_index<0>) {}
  // Without the first exclusion this template could win over the copy and move constructors for an
  // expected argument. The second leaves in_place_t to the tagged constructor.
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
             is_constructible_v<T, U>)
  constexpr expected(U&& v) : v_(in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}
  template <class... Args>
  constexpr explicit expected(in_place_t, Args&&... args) : v_(in_place_index<0>, std::forward<Args>(args)...) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : v_(in_place_index<1>, std::forward<Args>(args)...) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // There is no call to check here. On an error, std::get throws bad_variant_access, not the
  // bad_expected_access that value() throws.
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }

  constexpr T& value() & { return check(), std::get<0>(v_); }
  constexpr const T& value() const& { return check(), std::get<0>(v_); }
  constexpr T&& value() && { return check(), std::get<0>(std::move(v_)); }
  // The mirror case: asking for the error while a value is held also ends in bad_variant_access.
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }

  // Copies the held value out. The fallback argument is evaluated by the caller even when it is
  // not used.
  template <class U>
  constexpr T value_or(U&& other) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }

  // The function must itself return an expected, which is passed on without nesting. On an error
  // it is not called, and the error is copied into the result type.
  template <class F>
  constexpr auto and_then(F&& f) & {
    using R = remove_cvref_t<invoke_result_t<F, T&>>;
    return has_value() ? std::invoke(std::forward<F>(f), **this) : R(unexpect, error());
  }
  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = remove_cvref_t<invoke_result_t<F, const T&>>;
    return has_value() ? std::invoke(std::forward<F>(f), **this) : R(unexpect, error());
  }
  // Unlike and_then, this wraps a plain result in a new expected with the same error type.
  template <class F>
  constexpr auto transform(F&& f) const& {
    using U = remove_cv_t<invoke_result_t<F, const T&>>;
    if (!has_value()) return expected<U, E>(unexpect, error());
    // A void result cannot be passed to a constructor, so the call is made first and an empty
    // success is returned.
    if constexpr (is_void_v<U>) {
      std::invoke(std::forward<F>(f), **this);
      return expected<U, E>();
    } else {
      return expected<U, E>(std::invoke(std::forward<F>(f), **this));
    }
  }

 private:
  constexpr void check() const {
    if (!has_value()) throw bad_expected_access<E>(std::get<1>(v_));
  }
  variant<T, E> v_;
};

// With no value to store, monostate fills index 0, so the index test for success is the same as in
// the general form.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // monostate is the first alternative, so a default-constructed object means success.
  constexpr expected() noexcept = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(in_place_index<1>, std::move(u).error()) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : e_(in_place_index<1>, std::forward<Args>(args)...) {}

  constexpr bool has_value() const noexcept { return e_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // Does nothing on an error too; only value() throws.
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (!has_value()) throw bad_expected_access<E>(std::get<1>(e_));
  }
  constexpr E& error() & { return std::get<1>(e_); }
  constexpr const E& error() const& { return std::get<1>(e_); }
  constexpr E&& error() && { return std::get<1>(std::move(e_)); }

 private:
  variant<monostate, E> e_;
};

// The has_value test must come first so that an error compares unequal and is never dereferenced.
template <class T, class E, class U>
constexpr bool operator==(const expected<T, E>& x, const U& v) {
  return x.has_value() && *x == v;
}

}  // namespace std

#endif
