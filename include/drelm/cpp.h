// The few pieces of the C++ language support library the kernel uses.  The
// target has no C++ library headers, so they are provided here.
#pragma once

#include <stddef.h>

inline void* operator new(size_t, void* where) noexcept { return where; }
inline void* operator new[](size_t, void* where) noexcept { return where; }

namespace std {

template <class T> struct remove_reference { using type = T; };
template <class T> struct remove_reference<T&> { using type = T; };
template <class T> struct remove_reference<T&&> { using type = T; };
template <class T> using remove_reference_t = typename remove_reference<T>::type;

template <class T>
constexpr remove_reference_t<T>&& move(T&& t) noexcept
{
    return static_cast<remove_reference_t<T>&&>(t);
}
template <class T>
constexpr T&& forward(remove_reference_t<T>& t) noexcept
{
    return static_cast<T&&>(t);
}
template <class T>
constexpr T&& forward(remove_reference_t<T>&& t) noexcept
{
    return static_cast<T&&>(t);
}
template <class T>
constexpr void swap(T& a, T& b) noexcept
{
    T tmp = move(a);
    a = move(b);
    b = move(tmp);
}

template <class T, T v> struct integral_constant {
    static constexpr T value = v;
};
using true_type = integral_constant<bool, true>;
using false_type = integral_constant<bool, false>;

template <class A, class B> struct is_same : false_type {};
template <class A> struct is_same<A, A> : true_type {};
template <class A, class B> inline constexpr bool is_same_v = is_same<A, B>::value;

template <class T> struct is_pointer : false_type {};
template <class T> struct is_pointer<T*> : true_type {};
template <class T> inline constexpr bool is_pointer_v = is_pointer<T>::value;

template <class T> inline constexpr bool is_signed_v = T(-1) < T(0);

// What a type's special members allow (the holders pin that they do not copy).
template <class T> inline constexpr bool is_copy_constructible_v = __is_constructible(T, const T&);
template <class T> inline constexpr bool is_move_constructible_v = __is_constructible(T, T&&);
template <class T> inline constexpr bool is_copy_assignable_v = __is_assignable(T&, const T&);

template <bool B, class T = void> struct enable_if {};
template <class T> struct enable_if<true, T> { using type = T; };
template <bool B, class T = void> using enable_if_t = typename enable_if<B, T>::type;

template <class T> struct remove_cv { using type = T; };
template <class T> struct remove_cv<const T> { using type = T; };
template <class T> struct remove_cv<volatile T> { using type = T; };
template <class T> struct remove_cv<const volatile T> { using type = T; };
template <class T> using remove_cv_t = typename remove_cv<T>::type;

// Brace lists: the compiler builds these for `{a, b, c}` arguments.
template <class E> class initializer_list {
public:
    constexpr initializer_list() noexcept : b_(nullptr), n_(0) {}
    constexpr size_t size() const noexcept { return n_; }
    constexpr const E* begin() const noexcept { return b_; }
    constexpr const E* end() const noexcept { return b_ + n_; }

private:
    constexpr initializer_list(const E* b, size_t n) noexcept : b_(b), n_(n) {}
    const E* b_;
    size_t n_;
};

}  // namespace std
