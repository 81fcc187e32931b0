/*
 * Describes an object's buffer as an Array of one or two dimensions and reads single items out of
 * it. read_array acquires the buffer, checks that its layout adds up, decodes the item format and
 * records address, shape and strides; the item readers then load one item by its size, swapping
 * bytes where the format asks for it. The readers do not look at whether the kind suits them, so
 * the caller must check kind and dimensions first. An Array only points into the exported memory:
 * the Buffer it was read through has to outlive it.
 */
#include "binding/buffer.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "binding/ref.h"

namespace kestrix::py {
namespace {

// As default-built it stands for a format that is not read: its size 0 never equals the item size
// of a consistent buffer, which is positive.
struct Format {
  ItemKind kind = ItemKind::Other;
  Py_ssize_t size = 0;
  bool swap = false;
};

// A single item code, with an optional byte-order prefix, as the struct
// module writes it: "f", "<d", ">q", "=l", "@B".
Format parse_format(const char* fmt) {
  // In the buffer protocol a null format means unsigned bytes.
  if (fmt == nullptr) fmt = "B";
  constexpr bool little = std::endian::native == std::endian::little;
  bool native = true;  // native sizes (and order) unless a prefix says otherwise
  bool swap = false;
  switch (*fmt) {
    case '@':
      ++fmt;
      break;
    case '=':
      native = false;
      ++fmt;
      break;
    case '<':
      native = false;
      // On a little-endian machine '<' needs no swap and '>' does; on a big-endian one it is the
      // other way round.
      swap = !little;
      ++fmt;
      break;
    case '>':
    case '!':
      native = false;
      swap = little;
      ++fmt;
      break;
    default:
      break;
  }
  // Exactly one code must remain, so "", "2f" and record formats are refused. The first test also
  // keeps fmt[1] from being read past the terminator.
  if (fmt[0] == '\0' || fmt[1] != '\0') return {};
  auto sized = [&](ItemKind kind, Py_ssize_t native_size, Py_ssize_t standard_size) {
    // The prefix changes the size: where long has 8 bytes, "l" is 8 bytes wide but "<l" is 4.
    return Format{kind, native ? native_size : standard_size, swap};
  };
  switch (fmt[0]) {
    case 'f': return sized(ItemKind::Float, 4, 4);
    case 'd': return sized(ItemKind::Float, 8, 8);
    case 'b': return sized(ItemKind::Signed, 1, 1);
    case 'B': return sized(ItemKind::Unsigned, 1, 1);
    case 'h': return sized(ItemKind::Signed, sizeof(short), 2);
    case 'H': return sized(ItemKind::Unsigned, sizeof(short), 2);
    case 'i': return sized(ItemKind::Signed, sizeof(int), 4);
    case 'I': return sized(ItemKind::Unsigned, sizeof(int), 4);
    case 'l': return sized(ItemKind::Signed, sizeof(long), 4);
    case 'L': return sized(ItemKind::Unsigned, sizeof(long), 4);
    case 'q': return sized(ItemKind::Signed, 8, 8);
    case 'Q': return sized(ItemKind::Unsigned, 8, 8);
    // The struct module defines 'n' and 'N' for native mode only, so a prefix other than '@' makes
    // them unreadable.
    case 'n': return native ? Format{ItemKind::Signed, sizeof(Py_ssize_t), false} : Format{};
    case 'N': return native ? Format{ItemKind::Unsigned, sizeof(Py_ssize_t), false} : Format{};
    default: return {};
  }
}

constexpr Py_ssize_t kMaxSize = std::numeric_limits<Py_ssize_t>::max();

void raise_inconsistent() {
  PyErr_SetString(PyExc_ValueError,
                  "inconsistent array buffer: its shape, strides, item size and length disagree");
}

// Shape, item size and length agree, and every item lies at an offset that
// does not overflow. The memory behind those offsets is the exporter's
// promise; nothing else can be checked.
bool layout_is_consistent(const Py_buffer& v) {
  if (v.ndim < 0 || v.ndim > PyBUF_MAX_NDIM || v.itemsize <= 0) return false;
  if (v.ndim > 0 && v.shape == nullptr) return false;
  if (v.suboffsets != nullptr) {
    for (int d = 0; d < v.ndim; ++d)
      if (v.suboffsets[d] >= 0) return false;  // indirect arrays are not read
  }
  Py_ssize_t bytes = v.itemsize;
  bool empty = false;
  for (int d = 0; d < v.ndim; ++d) {
    const Py_ssize_t n = v.shape[d];
    if (n < 0) return false;
    if (n == 0) empty = true;
    // Dividing first keeps the product from overflowing. After a zero dimension the loop still
    // goes on, so a negative length in a later one is refused too.
    if (n > 0 && bytes > kMaxSize / n) return false;
    bytes *= n;
  }
  if (empty) bytes = 0;
  if (v.len != bytes) return false;
  // No item of an empty array is ever addressed, so a null address or odd strides do no harm.
  if (empty) return true;
  if (v.buf == nullptr) return false;
  if (v.strides == nullptr) return true;  // C-contiguous, covered by the length
  Py_ssize_t reach = 0;  // the largest distance in bytes from the first item
  for (int d = 0; d < v.ndim; ++d) {
    const Py_ssize_t steps = v.shape[d] - 1;
    const Py_ssize_t stride = v.strides[d];
    // The smallest value has no positive counterpart, so negating it below would overflow.
    if (stride == std::numeric_limits<Py_ssize_t>::min()) return false;
    const Py_ssize_t step = stride < 0 ? -stride : stride;
    // Absolute strides are summed, which bounds the offsets in both directions. Shape (3, 4) with
    // strides (16, 4) gives 2 * 16 + 3 * 4 = 44, the offset of the last item. A dimension of
    // length 1 adds nothing, whatever its stride.
    if (steps > 0 && step > (kMaxSize - reach) / steps) return false;
    reach += steps * step;
  }
  return true;
}

std::uint32_t load32(const char* p, bool swap) {
  std::uint32_t bits;
  // Copied rather than dereferenced, since strides may put an item at an unaligned address.
  std::memcpy(&bits, p, sizeof bits);
  return swap ? __builtin_bswap32(bits) : bits;
}

std::uint64_t load64(const char* p, bool swap) {
  std::uint64_t bits;
  std::memcpy(&bits, p, sizeof bits);
  return swap ? __builtin_bswap64(bits) : bits;
}

}  // namespace

float Array::real(Py_ssize_t i, Py_ssize_t j) const {
  const char* p = item(i, j);
  // A float32 item comes out as from a Python float: a signalling NaN quiet.
  if (itemsize_ == 4) return quieted(std::bit_cast<float>(load32(p, swap_)));
  return static_cast<float>(std::bit_cast<double>(load64(p, swap_)));
}

// Keeps a float64 item at full precision, where `real` rounds it to float: 16777217.0 stays as it
// is here but becomes 16777216 there.
double Array::wide_real(Py_ssize_t i, Py_ssize_t j) const {
  const char* p = item(i, j);
  if (itemsize_ == 4) return std::bit_cast<float>(load32(p, swap_));
  return std::bit_cast<double>(load64(p, swap_));
}

// Returns the value as 64 bits, sign-extended for signed kinds: an int8 of -1 comes back as 2^64 -
// 1. The caller needs the kind to tell that from a large unsigned value.
std::uint64_t Array::integer(Py_ssize_t i, Py_ssize_t j) const {
  const char* p = item(i, j);
  const bool is_signed = kind_ == ItemKind::Signed;
  switch (itemsize_) {
    case 1: {
      std::uint8_t b;
      std::memcpy(&b, p, 1);
      return is_signed ? static_cast<std::uint64_t>(static_cast<std::int8_t>(b)) : b;
    }
    case 2: {
      std::uint16_t b;
      std::memcpy(&b, p, 2);
      if (swap_) b = __builtin_bswap16(b);
      return is_signed ? static_cast<std::uint64_t>(static_cast<std::int16_t>(b)) : b;
    }
    case 4: {
      const std::uint32_t b = load32(p, swap_);
      return is_signed ? static_cast<std::uint64_t>(static_cast<std::int32_t>(b)) : b;
    }
    // Every size but 1, 2 and 4 is read as eight bytes, so an array of kind Other must not get
    // here.
    default:
      return load64(p, swap_);
  }
}

// Success means only that the buffer is described: an unreadable item kind or an unsuitable number
// of dimensions also returns true and is left for the caller to refuse. False comes with a Python
// error set.
bool read_array(PyObject* obj, Buffer& owner, Array& out) {
  if (!PyObject_CheckBuffer(obj)) {
    if (obj == Py_None) {
      PyErr_SetString(PyExc_TypeError,
                      "expected an array (an object with the buffer protocol), got None");
      return false;
    }
    Ref name(PyType_GetQualName(Py_TYPE(obj)));
    if (!name) return false;
    PyErr_Format(PyExc_TypeError,
                 "expected an array (an object with the buffer protocol), got '%U'", name.get());
    return false;
  }
  if (!owner.acquire(obj, PyBUF_RECORDS_RO)) return false;
  const Py_buffer& v = owner.view();
  if (!layout_is_consistent(v)) {
    raise_inconsistent();
    return false;
  }
  const Format f = parse_format(v.format);
  out = Array{};
  // The format and the exporter's item size must agree, or the readers would load the wrong number
  // of bytes; on a mismatch the kind becomes Other.
  out.kind_ = f.size == v.itemsize ? f.kind : ItemKind::Other;
  out.itemsize_ = v.itemsize;
  out.swap_ = f.swap;
  out.ndim_ = v.ndim;
  out.data_ = static_cast<const char*>(v.buf);
  if (v.ndim == 0 || v.ndim > 2) return true;  // described, never read
  for (int d = 0; d < v.ndim; ++d) out.shape_[d] = v.shape[d];
  // A vector is recorded as a column, shape (5,) as 5 by 1, so the same two-index access serves
  // both.
  if (v.ndim == 1) out.shape_[1] = 1;
  if (v.strides != nullptr) {
    for (int d = 0; d < v.ndim; ++d) out.strides_[d] = v.strides[d];
  } else {
    // Null strides mean C order, so they are derived: float32 items of shape (10, 4) get strides
    // 16 and 4.
    out.strides_[v.ndim - 1] = v.itemsize;
    if (v.ndim == 2) out.strides_[0] = v.itemsize * v.shape[1];
  }
  if (v.ndim == 1) out.strides_[1] = v.itemsize;
  return true;
}

// Works from the view, not the Array, so that shapes of more than two dimensions can be printed as
// well. One dimension is written as a Python tuple, "(5,)".
std::string shape_text(const Py_buffer& view) {
  std::string s = "(";
  for (int d = 0; d < view.ndim; ++d) {
    if (d > 0) s += ", ";
    s += std::to_string(view.shape != nullptr ? view.shape[d] : 0);
  }
  if (view.ndim == 1) s += ',';
  return s + ')';
}

}  // namespace kestrix::py
