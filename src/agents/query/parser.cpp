/*
 * Parses query tokens by recursive descent into a condition, an optional sort and an origin.
 * Control goes from parse to any, all and unary, so NOT binds tighter than AND, and AND tighter
 * than OR; unary goes back to any for a parenthesis and to field_term_rest for a comparison. These
 * methods share the token position, the nesting depth and the origin, which is merged from the
 * kinds of the fields used. The first error ends the parse and is passed up unchanged.
 */
#include "agents/query/parser.hpp"

#include <bitset>
#include <limits>

#include "agents/tasks/task.hpp"
#include "text/text.hpp"

namespace tarnwick::query {

namespace {

// Nesting of parentheses and NOTs. Deeper texts are refused at the token that goes too
// deep, so parsing, matching, copying and destroying never recurse without bound.
constexpr std::size_t kMaxNesting = 128;

// These are milliseconds, the unit of every time bound; a week is 7 * 86'400'000.
constexpr std::uint64_t kMinute = 60'000;
constexpr std::uint64_t kHour = 3'600'000;
constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kWeek = 604'800'000;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// One or more decimal digits, optionally after one "+", that fit in 64 bits.
std::optional<std::uint64_t> read_u64(std::string_view s) {
  // Only one sign is dropped: "+5" reads as 5, while "+" and "++5" are refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // A number that does not fit is refused here, whereas read_decimal reads it as 0 during
    // evaluation.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> unit_millis(char c) {
  switch (c) {
    case 'm':
      return kMinute;
    case 'h':
      return kHour;
    case 'd':
      return kDay;
    case 'w':
      return kWeek;
    default:
      return std::nullopt;
  }
}

// Days from 1970-01-01 to the given proleptic Gregorian date (the day may run past the
// month's end and counts on). Wide arithmetic: any 64-bit year is representable.
__int128 days_from_civil(__int128 y, unsigned month, unsigned day) {
  // Years are counted from March, so that a leap day is the last day of its year; January and
  // February belong to the year before.
  y -= month <= 2 ? 1 : 0;
  // Integer division truncates toward zero, so negative years are shifted first to round down:
  // January of year 0 has y = -1, which gives era -1.
  const __int128 era = (y >= 0 ? y : y - 399) / 400;
  const __int128 yoe = y - era * 400;
  const unsigned mp = month > 2 ? month - 3 : month + 9;
  // Days before month mp, with March as 0: April gives (153 + 2) / 5 = 31 and May gives 308 / 5 =
  // 61.
  const __int128 doy = (153 * mp + 2) / 5;
  const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01, era is 4, yoe 369, doy 306 and doe 135080, so the sum is 584388 + 135080 -
  // 719468 + 0 = 0.
  return era * 146097 + doe - 719468 + (static_cast<__int128>(day) - 1);
}

std::optional<std::uint64_t> read_date(std::string_view s) {
  std::string_view parts[3];
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = s.find('-', start);
    // Tested before the write, so a fourth part never runs past the array; a trailing dash, as in
    // 2024-1-2-, counts as a fourth part.
    if (count == 3) return std::nullopt;
    parts[count++] = s.substr(start, dash == std::string_view::npos ? dash : dash - start);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (count != 3) return std::nullopt;
  // Parts need no zero padding, so 2024-1-5 equals 2024-01-05; an empty part is refused.
  const auto year = read_u64(parts[0]);
  const auto month = read_u64(parts[1]);
  const auto day = read_u64(parts[2]);
  if (!year || !month || !day) return std::nullopt;
  // The day is held to 31 whatever the month, so 2023-02-30 is accepted and means March 2.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  const __int128 days =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  const __int128 millis = days * static_cast<__int128>(kDay);
  // Dates before 1970 are refused, and so are those past the signed 64-bit range, which makes the
  // cast below exact.
  if (millis < 0 || millis > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(millis);
}

}  // namespace

// Tries three forms in turn: an age counted back from now_millis, a plain number of milliseconds,
// and a date, which stands for its midnight in UTC.
std::optional<std::uint64_t> read_time(std::string_view text, std::uint64_t now_millis) {
  if (!text.empty() && text.front() == '-') {
    std::string_view rest = text.substr(1);
    if (rest.empty()) return std::nullopt;
    const char unit_letter = rest.back();
    const auto unit = unit_millis(unit_letter);
    if (!unit) return std::nullopt;
    while (!rest.empty() && rest.back() == unit_letter) rest.remove_suffix(1);
    // All repeats of the unit letter are gone by now, so -2hh reads as -2h, while -h leaves no
    // digits and is refused.
    const auto count = read_u64(rest);
    if (!count) return std::nullopt;
    // Saturates instead of wrapping, so an enormous age ends at 0 below and not at some arbitrary
    // later time.
    const std::uint64_t back = *count > std::numeric_limits<std::uint64_t>::max() / *unit
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : *count * *unit;
    // With now_millis at 10'000'000, -2h gives 10'000'000 - 7'200'000 = 2'800'000.
    return now_millis > back ? now_millis - back : 0;
  }
  if (!text.empty() && is_digit(text.front())) {
    bool digits = true;
    for (char c : text) digits = digits && is_digit(c);
    // Digits alone are final: a number too large is refused here, not tried as a date.
    if (digits) return read_u64(text);
  }
  return read_date(text);
}

// ---- the parser ----

const Token* Parser::peek(std::size_t ahead) const {
  return pos_ + ahead < tokens_.size() ? &tokens_[pos_ + ahead] : nullptr;
}

std::optional<Token> Parser::next() {
  // The position moves on even at the end of the tokens, so peek and next must both test it
  // against the size before reading.
  const std::size_t at = pos_++;
  if (at >= tokens_.size()) return std::nullopt;
  return tokens_[at];
}

// Consumes the token only on a match, so callers can probe for optional words.
bool Parser::take_keyword(std::string_view keyword) {
  const Token* t = peek();
  if (t == nullptr || !t->is_keyword(keyword)) return false;
  ++pos_;
  return true;
}

// Both words are required, so a lone "order" can still be a bare label.
bool Parser::at_order_by() const {
  const Token* order = peek();
  const Token* by = peek(1);
  return order != nullptr && by != nullptr && order->is_keyword("ORDER") && by->is_keyword("BY");
}

std::expected<Query, QueryError> Parser::parse() {
  Query query;
  if (!at_order_by()) {
    auto condition = any();
    if (!condition) return std::unexpected(std::move(condition.error()));
    query.condition = std::move(*condition);
  }
  if (at_order_by()) {
    pos_ += 2;
    const Token* t = peek();
    if (t == nullptr) return std::unexpected(QueryError::incomplete());
    // field looks only at a token's text and would accept a quoted name or an operator's empty
    // text, so the kind is checked here.
    if (t->kind != Token::Kind::Word) return std::unexpected(QueryError::unexpected(t->spelling()));
    auto sort_field = field();
    if (!sort_field) return std::unexpected(std::move(sort_field.error()));
    // Ascending is the default; ASC is consumed just so that it is not left over for the check
    // below.
    bool descending = false;
    if (take_keyword("DESC"))
      descending = true;
    else
      (void)take_keyword("ASC");
    query.sort = Sort{*sort_field, descending};
  }
  // Catches whatever no rule consumed, such as b in "a b" or a closing parenthesis that was never
  // opened.
  if (const Token* left = peek()) return std::unexpected(QueryError::unexpected(left->spelling()));
  // Set last, since the sort field contributes to the origin too.
  query.origin = origin_;
  return query;
}

Parser::Result Parser::any() {
  std::vector<Condition> alternatives;
  do {
    auto one = all();
    if (!one) return one;
    alternatives.push_back(std::move(*one));
  } while (take_keyword("OR"));
  // A lone alternative is passed up unwrapped, so a plain term gains no extra group node and all
  // can still recognize it as a comparison.
  if (alternatives.size() == 1) return std::move(alternatives.front());
  return Condition::any(std::move(alternatives));
}

Parser::Result Parser::all() {
  std::vector<Condition> members;
  do {
    auto one = unary();
    if (!one) return one;
    members.push_back(std::move(*one));
  } while (take_keyword("AND"));
  if (members.size() == 1) return std::move(members.front());
  // Two equalities on one field in one group can never both hold of a record.
  std::bitset<Field::kCount> seen;
  // Looks at direct members only. (f = x) AND f = y is refused, because the parenthesized term
  // arrives unwrapped, but equalities inside an OR or a NOT are not seen. Bare terms count as
  // well, being equalities on the label or the id.
  for (const Condition& m : members) {
    const auto* cmp = std::get_if<Condition::Compare>(&m.v);
    if (cmp == nullptr || !std::holds_alternative<Match::Eq>(cmp->match.v)) continue;
    if (seen.test(cmp->field.id()))
      return std::unexpected(QueryError::one_value_per_record(std::string(cmp->field.name())));
    seen.set(cmp->field.id());
  }
  return Condition::all(std::move(members));
}

Parser::Result Parser::unary() {
  const Token* t = peek();
  if (t == nullptr) return std::unexpected(QueryError::incomplete());
  if (t->is_keyword("NOT")) {
    // NOTs and parentheses share one depth count, tested before going deeper.
    if (depth_ == kMaxNesting) return std::unexpected(QueryError::unexpected(t->spelling()));
    ++pos_;
    ++depth_;
    // Recursing into unary and not any makes NOT cover a single term: NOT a AND b means (NOT a)
    // AND b.
    auto inner = unary();
    --depth_;
    if (!inner) return inner;
    return Condition::negate(std::move(*inner));
  }
  switch (t->kind) {
    case Token::Kind::Open: {
      if (depth_ == kMaxNesting) return std::unexpected(QueryError::unexpected(t->spelling()));
      ++pos_;
      ++depth_;
      auto inner = any();
      // Restored before inner is tested, so an error return leaves the count balanced as well.
      --depth_;
      if (!inner) return inner;
      auto close = next();
      if (!close) return std::unexpected(QueryError::incomplete());
      if (close->kind != Token::Kind::Close)
        return std::unexpected(QueryError::unexpected(close->spelling()));
      return inner;
    }
    case Token::Kind::Quoted: {
      // A quoted text standing alone is a label, never a field name or a task id, even when it
      // starts with "t-".
      origin_ = merge_origin(origin_, FieldKind::Task);
      std::string label = t->text;
      ++pos_;
      return Condition::compare(Field::TaskLabel, Match{Match::Eq{std::move(label)}});
    }
    case Token::Kind::Word: {
      // What a word means depends on the tokens after it, so up to two of them are looked at
      // without being consumed.
      const Token* after = peek(1);
      bool field_term = false;
      if (after != nullptr) {
        switch (after->kind) {
          case Token::Kind::Equals:
          case Token::Kind::NotEquals:
          case Token::Kind::Contains:
          case Token::Kind::NotContains:
          case Token::Kind::Greater:
          case Token::Kind::GreaterOrEqual:
          case Token::Kind::Less:
          case Token::Kind::LessOrEqual:
            field_term = true;
            break;
          case Token::Kind::Word: {
            const Token* third = peek(2);
            // NOT makes a field term only together with IN. In "f NOT x" the f becomes a bare
            // label, and NOT is then refused as left over.
            field_term = after->is_keyword("IN") || after->is_keyword("IS") ||
                         (after->is_keyword("NOT") && third != nullptr && third->is_keyword("IN"));
            break;
          }
          default:
            break;
        }
      }
      if (field_term) return field_term_rest();
      // A bare term: a task id when it reads as one, else a label.
      origin_ = merge_origin(origin_, FieldKind::Task);
      std::string word = t->text;
      ++pos_;
      // The prefix alone does not make an id: a word whose numeric_id is kNoNumber stays a label.
      // This must be settled before word is moved from below.
      const bool is_id = word.starts_with("t-") && tasks::numeric_id(word) != tasks::kNoNumber;
      return Condition::compare(is_id ? Field(Field::TaskId) : Field(Field::TaskLabel),
                                Match{Match::Eq{std::move(word)}});
    }
    // An operator, a comma or a closing parenthesis cannot start a term, so "()" fails here.
    default: {
      std::string spelling = t->spelling();
      ++pos_;
      return std::unexpected(QueryError::unexpected(std::move(spelling)));
    }
  }
}

std::expected<Field, QueryError> Parser::field() {
  auto word = next();
  if (!word) return std::unexpected(QueryError::incomplete());
  const auto found = Field::from_name(word->text);
  if (!found) return std::unexpected(QueryError::unknown_field(word->text));
  // Each field named in a comparison or in ORDER BY passes through here, so the origin covers
  // both; bare terms merge theirs in unary.
  origin_ = merge_origin(origin_, found->kind());
  return *found;
}

Parser::Result Parser::field_term_rest() {
  auto resolved = field();
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const Field f = *resolved;
  auto op = next();
  if (!op) return std::unexpected(QueryError::incomplete());
  // Used only after the operand has been read, so a missing or refused operand is reported ahead
  // of an operator that does not suit the field.
  const auto wrong = [&] {
    return std::unexpected(
        QueryError::wrong_operator(std::string(f.name()), std::string(f.operators())));
  };
  switch (op->kind) {
    case Token::Kind::Equals:
    case Token::Kind::NotEquals: {
      auto v = value(f);
      if (!v) return std::unexpected(std::move(v.error()));
      if (!f.takes_equality()) return wrong();
      if (op->kind == Token::Kind::Equals)
        return Condition::compare(f, Match{Match::Eq{std::move(*v)}});
      return Condition::compare(f, Match{Match::NotEq{std::move(*v)}});
    }
    case Token::Kind::Contains:
    case Token::Kind::NotContains: {
      auto v = value(f);
      if (!v) return std::unexpected(std::move(v.error()));
      // Lowered once here, because contains_lowered lowers only the row's text.
      std::string lowered = text::to_lower(*v);
      if (!f.takes_substring()) return wrong();
      if (op->kind == Token::Kind::Contains)
        return Condition::compare(f, Match{Match::Contains{std::move(lowered)}});
      return Condition::compare(f, Match{Match::NotContains{std::move(lowered)}});
    }
    case Token::Kind::Greater:
    case Token::Kind::GreaterOrEqual:
    case Token::Kind::Less:
    case Token::Kind::LessOrEqual: {
      // For a field that is not a time this yields a placeholder 0, which the next check discards
      // in favour of the operator error.
      auto bound = time(f);
      if (!bound) return std::unexpected(std::move(bound.error()));
      if (!f.is_time()) return wrong();
      switch (op->kind) {
        case Token::Kind::Greater:
          return Condition::compare(f, Match{Match::Gt{*bound}});
        case Token::Kind::GreaterOrEqual:
          return Condition::compare(f, Match{Match::Ge{*bound}});
        case Token::Kind::Less:
          return Condition::compare(f, Match{Match::Lt{*bound}});
        default:
          return Condition::compare(f, Match{Match::Le{*bound}});
      }
    }
    default:
      break;
  }
  // The word forms, as `unary` saw them: IN, NOT IN, IS [NOT] EMPTY.
  if (op->is_keyword("IN") || op->is_keyword("NOT")) {
    const bool negated = op->is_keyword("NOT");
    // Always succeeds, since unary lets NOT through only when IN follows it.
    if (negated) (void)take_keyword("IN");
    auto list = values(f);
    if (!list) return std::unexpected(std::move(list.error()));
    if (!f.takes_equality()) return wrong();
    if (negated) return Condition::compare(f, Match{Match::NotIn{std::move(*list)}});
    return Condition::compare(f, Match{Match::In{std::move(*list)}});
  }
  // IS
  const bool negated = take_keyword("NOT");
  // After IS [NOT] only EMPTY may come: "f IS x" names x as unexpected, and "f IS" is incomplete.
  if (!take_keyword("EMPTY")) {
    auto t = next();
    if (!t) return std::unexpected(QueryError::incomplete());
    return std::unexpected(QueryError::unexpected(t->spelling()));
  }
  if (!f.can_be_empty()) return wrong();
  if (negated) return Condition::compare(f, Match{Match::IsNotEmpty{}});
  return Condition::compare(f, Match{Match::IsEmpty{}});
}

std::expected<std::string, QueryError> Parser::value(Field field) {
  auto t = next();
  if (!t) return std::unexpected(QueryError::incomplete());
  // Keywords are words too, so f = and compares with the text "and". Quotes are needed only for
  // values holding white space or operator characters, or for an empty one.
  if (t->kind != Token::Kind::Word && t->kind != Token::Kind::Quoted)
    return std::unexpected(QueryError::unexpected(t->spelling()));
  return field.canonical(t->text);
}

std::expected<std::vector<std::string>, QueryError> Parser::values(Field field) {
  auto open = next();
  if (!open) return std::unexpected(QueryError::incomplete());
  if (open->kind != Token::Kind::Open)
    return std::unexpected(QueryError::unexpected(open->spelling()));
  std::vector<std::string> out;
  while (true) {
    // A value is required after the opening parenthesis and after each comma, so both "IN ()" and
    // "IN (a,)" are refused.
    auto v = value(field);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
    auto sep = next();
    if (!sep) return std::unexpected(QueryError::incomplete());
    if (sep->kind == Token::Kind::Close) return out;
    if (sep->kind != Token::Kind::Comma)
      return std::unexpected(QueryError::unexpected(sep->spelling()));
  }
}

std::expected<std::uint64_t, QueryError> Parser::time(Field field) {
  auto t = next();
  if (!t) return std::unexpected(QueryError::incomplete());
  if (t->kind != Token::Kind::Word && t->kind != Token::Kind::Quoted)
    return std::unexpected(QueryError::unexpected(t->spelling()));
  if (!field.is_time()) return 0;
  // Every age in a query counts back from the same now_, so its bounds agree with each other.
  const auto bound = read_time(t->text, now_);
  if (!bound) return std::unexpected(QueryError::not_a_time(std::string(field.name()), t->text));
  return *bound;
}

}  // namespace tarnwick::query
