#include "control/nearby_helper_wire.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>

#include "common/json.hpp"
#include "common/uuid.hpp"

namespace nearby::NearbyHelperWire {
namespace {

constexpr std::array<std::pair<Method, std::string_view>, 4> methodNames{{
    {Method::open, "open"},
    {Method::configure, "configure"},
    {Method::respond, "respond"},
    {Method::close, "close"},
}};

constexpr std::uint8_t newline = 0x0A;

const Json* member(const Json::object_t& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &found->second;
}

// Only the literals true and false; 0, 1, null and texts are not booleans here.
Result<bool> boolean(const Json* value) {
  if (value == nullptr || !value->is_boolean()) return Failure::malformed;
  return value->get<bool>();
}

// The parser keeps non-negative integers unsigned and converting a real to an integer truncates,
// so the id is judged by its double value, which every JSON number has.
std::optional<std::int64_t> identifier(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  double number = value->get<double>();
  if (!std::isfinite(number) || number <= 0 || number > static_cast<double>(maximumId) ||
      number != std::floor(number)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(number);
}

std::optional<std::string> textualUuid(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (!Uuid::isTextual(text)) return std::nullopt;
  return text;
}

bool onlyKeys(const Json::object_t& object, std::initializer_list<std::string_view> allowed) {
  return std::all_of(object.begin(), object.end(), [&](const auto& entry) {
    return std::find(allowed.begin(), allowed.end(), entry.first) != allowed.end();
  });
}

bool startsWithByteOrderMark(std::span<const std::uint8_t> line) {
  return line.size() >= 3 && line[0] == 0xEF && line[1] == 0xBB && line[2] == 0xBF;
}

}  // namespace

std::string_view rawValue(Method method) {
  for (const auto& [candidate, raw] : methodNames) {
    if (candidate == method) return raw;
  }
  return {};
}

std::optional<Method> methodNamed(std::string_view raw) {
  for (const auto& [method, candidate] : methodNames) {
    if (candidate == raw) return method;
  }
  return std::nullopt;
}

Result<std::vector<Bytes>> Lines::receive(std::span<const std::uint8_t> chunk) {
  if (carrying()) {
    failure_ = "a chunk arrived while the one before was still being taken";
    return Failure::malformed;
  }
  if (chunk.size() > static_cast<std::size_t>(readBytes)) {
    failure_ = "a read returned more than " + std::to_string(readBytes) + " bytes";
    return Failure::malformed;
  }
  // The whole chunk is judged before any of its lines is handed out, so that a chunk refused
  // for an over-long line runs none of its lines, wherever its batches would have ended. Only
  // the first piece can be too long: it continues the pending line, every other piece is
  // shorter than a chunk.
  auto firstEnd = std::find(chunk.begin(), chunk.end(), newline);
  if (pending_.size() + static_cast<std::size_t>(firstEnd - chunk.begin()) >
      static_cast<std::size_t>(maximumLineBytes)) {
    failure_ = "line " + std::to_string(linesEnded_ + 1) + " is longer than " + std::to_string(maximumLineBytes) +
               " bytes";
    return Failure::malformed;
  }
  static_assert(readBytes < maximumLineBytes, "only the first piece of a chunk can be over-long");
  carried_.assign(chunk.begin(), chunk.end());
  carriedFrom_ = 0;
  return next();
}

std::vector<Bytes> Lines::next() {
  std::vector<Bytes> lines;
  lineNumbers_.clear();
  auto rest = carried_.begin() + static_cast<std::ptrdiff_t>(carriedFrom_);
  while (rest != carried_.end() && lines.size() < static_cast<std::size_t>(maximumBatch)) {
    auto end = std::find(rest, carried_.end(), newline);
    pending_.insert(pending_.end(), rest, end);
    rest = end;
    if (end == carried_.end()) break;
    ++rest;
    ++linesEnded_;
    if (pending_.empty()) continue;
    lines.push_back(std::move(pending_));
    pending_.clear();
    lineNumbers_.push_back(linesEnded_);
  }
  carriedFrom_ = static_cast<std::size_t>(rest - carried_.begin());
  if (carriedFrom_ == carried_.size()) {
    carried_.clear();
    carriedFrom_ = 0;
  }
  return lines;
}

Result<Command> command(std::span<const std::uint8_t> line, std::string* why) {
  auto reject = [why](const char* reason) -> Result<Command> {
    if (why) *why = reason;
    return Failure::malformed;
  };
  if (line.empty()) return reject("the line is empty");
  if (line.size() > static_cast<std::size_t>(maximumLineBytes)) {
    return reject("the line is longer than 16384 bytes");
  }
  // The parser stops at a raw NUL and would accept whatever came before it; a raw NUL is never
  // valid JSON text, so such a line is refused before parsing. A byte order mark, which the
  // parser would skip, is not JSON text either.
  if (std::find(line.begin(), line.end(), std::uint8_t{0}) != line.end()) {
    return reject("the line holds a NUL byte");
  }
  if (startsWithByteOrderMark(line)) return reject("the line starts with a byte order mark");
  // Strict parsing: trailing text, invalid UTF-8 and lone surrogates are all refused.
  Json parsed = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return reject("the line is not one JSON text in UTF-8");
  if (!parsed.is_object()) return reject("the line is not a JSON object");
  const auto& object = parsed.get_ref<const Json::object_t&>();

  auto id = identifier(member(object, "id"));
  if (!id) return reject("\"id\" is missing or not an integer from 1 to 9007199254740991");

  const Json* methodValue = member(object, "method");
  if (methodValue == nullptr || !methodValue->is_string()) {
    return reject("\"method\" is missing or not a string");
  }
  auto method = methodNamed(methodValue->get_ref<const std::string&>());
  if (!method) return reject("\"method\" is none of open, configure, respond, close");

  Command result;
  result.id = *id;
  result.method = *method;
  bool keysAllowed = false;
  switch (*method) {
    case Method::open: keysAllowed = onlyKeys(object, {"id", "method"}); break;
    case Method::configure: {
      auto advertise = boolean(member(object, "advertise"));
      auto scan = boolean(member(object, "scan"));
      if (!std::holds_alternative<bool>(advertise) || !std::holds_alternative<bool>(scan)) {
        return reject("\"advertise\" or \"scan\" is missing or not true or false");
      }
      result.advertise = std::get<bool>(advertise);
      result.scan = std::get<bool>(scan);
      keysAllowed = onlyKeys(object, {"id", "method", "token", "advertise", "scan"});
      break;
    }
    case Method::respond: {
      result.requestId = textualUuid(member(object, "requestId"));
      if (!result.requestId) return reject("\"requestId\" is missing or not a UUID");
      const Json* payload = member(object, "payload");
      if (payload != nullptr && !payload->is_null()) {
        if (!payload->is_string()) return reject("\"payload\" is neither a string nor null");
        const auto& text = payload->get_ref<const std::string&>();
        if (text.size() > maximumPayloadBytes) return reject("\"payload\" is longer than 2048 bytes");
        result.payload = text;
      }
      keysAllowed = onlyKeys(object, {"id", "method", "token", "requestId", "payload"});
      break;
    }
    case Method::close: keysAllowed = onlyKeys(object, {"id", "method", "token"}); break;
  }
  if (!keysAllowed) return reject("the object holds a key its method does not take");

  if (*method != Method::open) {
    result.token = textualUuid(member(object, "token"));
    if (!result.token) return reject("\"token\" is missing or not a UUID");
  }
  return result;
}

Result<Command> command(std::string_view line, std::string* why) {
  return command(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()), why);
}

}  // namespace nearby::NearbyHelperWire
