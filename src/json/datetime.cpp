#include "json/datetime.hpp"

#include <charconv>

namespace korva::json {

namespace {

enum class Fault {
  none,
  invalid,       // a character that the grammar does not allow here
  too_short,     // the text ends where more is required
  too_long,      // text after the zone
  out_of_range,  // a field or the offset outside its range, or a day its month lacks
};

const char* fault_text(Fault f) {
  switch (f) {
    case Fault::invalid: return "input contains invalid characters";
    case Fault::too_short: return "premature end of input";
    case Fault::too_long: return "trailing input";
    case Fault::out_of_range: return "input is out of range";
    case Fault::none: break;
  }
  return "input contains invalid characters";  // not reached for a fault
}

constexpr bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_leap(std::int64_t y) noexcept {
  // `%` truncates toward zero, but only a zero remainder is tested, so
  // negative (proleptic) years work as well.
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
  static constexpr unsigned char kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29u : kDays[m - 1];
}

class Parser {
 public:
  explicit Parser(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  Fault run(DateTime& dt) {
    Fault f;
    skip_space();
    if ((f = year(dt.year)) != Fault::none) return f;
    unsigned v = 0;
    if ((f = separator('-')) != Fault::none) return f;
    if ((f = field(v, 1, 12)) != Fault::none) return f;
    dt.month = static_cast<std::uint8_t>(v);
    if ((f = separator('-')) != Fault::none) return f;
    if ((f = field(v, 1, 31)) != Fault::none) return f;
    dt.day = static_cast<std::uint8_t>(v);

    if (p_ == end_) return Fault::too_short;
    if (*p_ != 'T' && *p_ != 't' && *p_ != ' ') return Fault::invalid;
    ++p_;

    if ((f = field(v, 0, 23)) != Fault::none) return f;
    dt.hour = static_cast<std::uint8_t>(v);
    if ((f = separator(':')) != Fault::none) return f;
    if ((f = field(v, 0, 59)) != Fault::none) return f;
    dt.minute = static_cast<std::uint8_t>(v);
    if ((f = separator(':')) != Fault::none) return f;
    if ((f = field(v, 0, 60)) != Fault::none) return f;
    dt.second = static_cast<std::uint8_t>(v);
    if ((f = fraction(dt.nanosecond)) != Fault::none) return f;

    skip_space();
    int offset_minutes = 0;  // local time minus UTC
    if ((f = zone(offset_minutes)) != Fault::none) return f;
    skip_space();
    if (p_ != end_) return Fault::too_long;

    if (dt.day > days_in_month(dt.year, dt.month)) return Fault::out_of_range;
    return to_utc(dt, offset_minutes);
  }

 private:
  void skip_space() noexcept {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }

  // A required digit at the cursor.
  Fault need_digit() const noexcept {
    if (p_ == end_) return Fault::too_short;
    return is_digit(*p_) ? Fault::none : Fault::invalid;
  }

  // One to four digits, or a sign and any number of digits. A signed run is
  // read with a bound check at every digit, so however long it is nothing
  // overflows.
  Fault year(std::int64_t& out) {
    bool negative = false;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
      negative = *p_ == '-';
      ++p_;
      if (Fault f = need_digit(); f != Fault::none) return f;
      std::int64_t y = 0;
      while (p_ != end_ && is_digit(*p_)) {
        y = y * 10 + (*p_++ - '0');
        if (y > kMaxDateTimeYear) return Fault::out_of_range;
      }
      out = negative ? -y : y;
      return Fault::none;
    }
    if (Fault f = need_digit(); f != Fault::none) return f;
    std::int64_t y = 0;
    for (int n = 0; n < 4 && p_ != end_ && is_digit(*p_); ++n) y = y * 10 + (*p_++ - '0');
    out = y;
    return Fault::none;
  }

  // "-" or ":" with optional whitespace on either side.
  Fault separator(char c) {
    skip_space();
    if (p_ == end_) return Fault::too_short;
    if (*p_ != c) return Fault::invalid;
    ++p_;
    skip_space();
    return Fault::none;
  }

  // Optional whitespace, then one or two digits within [lo, hi].
  Fault field(unsigned& out, unsigned lo, unsigned hi) {
    skip_space();
    if (Fault f = need_digit(); f != Fault::none) return f;
    unsigned v = static_cast<unsigned>(*p_++ - '0');
    if (p_ != end_ && is_digit(*p_)) v = v * 10 + static_cast<unsigned>(*p_++ - '0');
    if (v < lo || v > hi) return Fault::out_of_range;
    out = v;
    return Fault::none;
  }

  // Optional "." and one or more digits; digits after the ninth are dropped.
  Fault fraction(std::uint32_t& ns) {
    ns = 0;
    if (p_ == end_ || *p_ != '.') return Fault::none;
    ++p_;
    if (Fault f = need_digit(); f != Fault::none) return f;
    int n = 0;
    std::uint32_t v = 0;
    for (; p_ != end_ && is_digit(*p_); ++p_) {
      if (n < 9) {
        v = v * 10 + static_cast<std::uint32_t>(*p_ - '0');
        ++n;
      }
    }
    for (; n < 9; ++n) v *= 10;
    ns = v;
    return Fault::none;
  }

  Fault two_digits(int& out) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      if (Fault f = need_digit(); f != Fault::none) return f;
      v = v * 10 + (*p_++ - '0');
    }
    out = v;
    return Fault::none;
  }

  // Consumes `lit` (compared case-insensitively for ASCII letters).
  Fault literal_nocase(std::string_view lit) {
    for (char want : lit) {
      if (p_ == end_) return Fault::too_short;
      char c = *p_;
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != want) return Fault::invalid;
      ++p_;
    }
    return Fault::none;
  }

  // "Z", "z", "UTC" in any case, or a sign ("+", "-", U+2212), two hour
  // digits, any run of ":" and whitespace, two minute digits.
  Fault zone(int& offset_minutes) {
    if (p_ == end_) return Fault::too_short;
    const char c = *p_;
    if (c == 'Z' || c == 'z') {
      ++p_;
      return Fault::none;
    }
    if (c == 'U' || c == 'u') return literal_nocase("UTC");
    int sign;
    if (c == '+') {
      sign = 1;
      ++p_;
    } else if (c == '-') {
      sign = -1;
      ++p_;
    } else if (c == '\xE2') {
      if (Fault f = literal_nocase("\xE2\x88\x92"); f != Fault::none) return f;
      sign = -1;
    } else {
      return Fault::invalid;
    }
    int hours = 0;
    int minutes = 0;
    if (Fault f = two_digits(hours); f != Fault::none) return f;
    while (p_ != end_ && (*p_ == ':' || is_space(*p_))) ++p_;
    if (Fault f = two_digits(minutes); f != Fault::none) return f;
    if (hours >= 24 || minutes >= 60) return Fault::out_of_range;
    offset_minutes = sign * (hours * 60 + minutes);
    return Fault::none;
  }

  // Moves the local fields to UTC. The offset is under a day, so the date
  // moves by at most one day; a leap second keeps its 60.
  static Fault to_utc(DateTime& dt, int offset_minutes) {
    int m = dt.hour * 60 + dt.minute - offset_minutes;
    int day_step = 0;
    if (m < 0) {
      m += 24 * 60;
      day_step = -1;
    } else if (m >= 24 * 60) {
      m -= 24 * 60;
      day_step = 1;
    }
    dt.hour = static_cast<std::uint8_t>(m / 60);
    dt.minute = static_cast<std::uint8_t>(m % 60);
    if (day_step > 0) {
      if (dt.day < days_in_month(dt.year, dt.month)) {
        ++dt.day;
      } else if (dt.month < 12) {
        ++dt.month;
        dt.day = 1;
      } else {
        ++dt.year;
        dt.month = 1;
        dt.day = 1;
      }
    } else if (day_step < 0) {
      if (dt.day > 1) {
        --dt.day;
      } else if (dt.month > 1) {
        --dt.month;
        dt.day = static_cast<std::uint8_t>(days_in_month(dt.year, dt.month));
      } else {
        --dt.year;
        dt.month = 12;
        dt.day = 31;
      }
    }
    if (dt.year > kMaxDateTimeYear || dt.year < -kMaxDateTimeYear) return Fault::out_of_range;
    return Fault::none;
  }

  const char* p_;
  const char* end_;
};

inline char* put2(char* o, unsigned v) {
  if (v >= 100) return std::to_chars(o, o + 8, v).ptr;  // not a valid field; shown as is
  *o++ = static_cast<char>('0' + v / 10);
  *o++ = static_cast<char>('0' + v % 10);
  return o;
}

// `width` digits of v, zero-padded (v has at most `width` digits).
inline char* put_fixed(char* o, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    o[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return o + width;
}

}  // namespace

Result<DateTime, std::string> parse_datetime(std::string_view text) {
  DateTime dt;
  const Fault f = Parser(text).run(dt);
  if (f != Fault::none) return unexpected(std::string(fault_text(f)));
  return dt;
}

void write_datetime(const DateTime& dt, std::string& out) {
  char buf[64];
  char* o = buf;
  if (dt.year >= 0 && dt.year <= 9999) {
    o = put_fixed(o, static_cast<std::uint64_t>(dt.year), 4);
  } else {
    *o++ = dt.year < 0 ? '-' : '+';
    // Magnitude in unsigned arithmetic: fine for INT64_MIN too.
    const std::uint64_t mag = dt.year < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(dt.year)
                                          : static_cast<std::uint64_t>(dt.year);
    if (mag < 1000) {
      o = put_fixed(o, mag, 4);
    } else {
      o = std::to_chars(o, buf + sizeof buf, mag).ptr;
    }
  }
  *o++ = '-';
  o = put2(o, dt.month);
  *o++ = '-';
  o = put2(o, dt.day);
  *o++ = 'T';
  o = put2(o, dt.hour);
  *o++ = ':';
  o = put2(o, dt.minute);
  *o++ = ':';
  o = put2(o, dt.second);
  const std::uint32_t ns = dt.nanosecond;
  if (ns != 0) {
    *o++ = '.';
    if (ns % 1'000'000 == 0) {
      o = put_fixed(o, ns / 1'000'000, 3);
    } else if (ns % 1'000 == 0) {
      o = put_fixed(o, ns / 1'000, 6);
    } else {
      o = put_fixed(o, ns, 9);
    }
  }
  *o++ = 'Z';
  out.append(buf, static_cast<std::size_t>(o - buf));
}

std::string format_datetime(const DateTime& dt) {
  std::string out;
  write_datetime(dt, out);
  return out;
}

}  // namespace korva::json
