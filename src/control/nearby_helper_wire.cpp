#include "control/nearby_helper_wire.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>

#include "common/json.hpp"
#include "common/uuid.hpp"
#include "packet/nearby_packet.hpp"

namespace nearby::NearbyHelperWire {
namespace {

static_assert(maximumPayloadBytes == NearbyPacket::maximumProofBytes,
              "a payload must fit one response message");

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
  if (chunk.size() > static_cast<std::size_t>(readBytes)) return Failure::malformed;
  std::vector<Bytes> lines;
  auto rest = chunk.begin();
  while (rest != chunk.end()) {
    auto end = std::find(rest, chunk.end(), newline);
    // Same outcome as appending byte by byte: the failure comes with the 16385th byte of a line.
    auto length = static_cast<std::size_t>(end - rest);
    if (pending_.size() + length > static_cast<std::size_t>(maximumLineBytes)) {
      return Failure::malformed;
    }
    pending_.insert(pending_.end(), rest, end);
    if (end == chunk.end()) break;
    if (!pending_.empty()) {
      if (lines.size() >= static_cast<std::size_t>(maximumBatch)) return Failure::malformed;
      lines.push_back(pending_);
      pending_.clear();
    }
    rest = end + 1;
  }
  return lines;
}

Result<Command> command(std::span<const std::uint8_t> line) {
  if (line.empty() || line.size() > static_cast<std::size_t>(maximumLineBytes)) {
    return Failure::malformed;
  }
  // The parser stops at a raw NUL and would accept whatever came before it; a raw NUL is never
  // valid JSON text, so such a line is refused before parsing. A byte order mark, which the
  // parser would skip, is not JSON text either.
  if (std::find(line.begin(), line.end(), std::uint8_t{0}) != line.end() ||
      startsWithByteOrderMark(line)) {
    return Failure::malformed;
  }
  // Strict parsing: trailing text, invalid UTF-8 and lone surrogates are all refused.
  Json parsed = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return Failure::malformed;
  const auto& object = parsed.get_ref<const Json::object_t&>();

  auto id = identifier(member(object, "id"));
  if (!id) return Failure::malformed;

  const Json* methodValue = member(object, "method");
  if (methodValue == nullptr || !methodValue->is_string()) return Failure::malformed;
  auto method = methodNamed(methodValue->get_ref<const std::string&>());
  if (!method) return Failure::malformed;

  Command result;
  result.id = *id;
  result.method = *method;
  bool keysAllowed = false;
  switch (*method) {
    case Method::open:
      keysAllowed = onlyKeys(object, {"id", "method"});
      break;
    case Method::configure: {
      auto advertise = boolean(member(object, "advertise"));
      auto scan = boolean(member(object, "scan"));
      if (!std::holds_alternative<bool>(advertise) || !std::holds_alternative<bool>(scan)) {
        return Failure::malformed;
      }
      result.advertise = std::get<bool>(advertise);
      result.scan = std::get<bool>(scan);
      keysAllowed = onlyKeys(object, {"id", "method", "token", "advertise", "scan"});
      break;
    }
    case Method::respond: {
      result.requestId = textualUuid(member(object, "requestId"));
      if (!result.requestId) return Failure::malformed;
      const Json* payload = member(object, "payload");
      if (payload != nullptr && !payload->is_null()) {
        if (!payload->is_string()) return Failure::malformed;
        const auto& text = payload->get_ref<const std::string&>();
        if (text.size() > maximumPayloadBytes) return Failure::malformed;
        result.payload = text;
      }
      keysAllowed = onlyKeys(object, {"id", "method", "token", "requestId", "payload"});
      break;
    }
    case Method::close:
      keysAllowed = onlyKeys(object, {"id", "method", "token"});
      break;
  }
  if (!keysAllowed) return Failure::malformed;

  if (*method != Method::open) {
    result.token = textualUuid(member(object, "token"));
    if (!result.token) return Failure::malformed;
  }
  return result;
}

Result<Command> command(std::string_view line) {
  return command(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
}

}  // namespace nearby::NearbyHelperWire
