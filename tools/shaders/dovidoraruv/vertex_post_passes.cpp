/*
 * Edits a vertex shader in place as plain text, with hand-written scans that look for exact
 * spellings. applyLightPass hands each line to matchLightWrite and rebuilds the text with the
 * extra copies. wrapVertexMain cuts out the parameter list, has entryParameters split it through
 * matchParameterAt, and builds from the names one argument list for each of its two calls. Neither
 * pass reports that it found nothing, so a change to the generated entry head or to the spacing of
 * assignments silently turns it off.
 */
#include "vertex_post_passes.h"

#include <fmt/format.h>

#include <string_view>

namespace shadesmith {

namespace {

// The character classes of the patterns these passes match: \s and \w as ECMAScript defines them.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The views point into the scanned line and are valid only while that text is unchanged. target
// includes the component, as in oT1.y.
struct LightWrite {
  std::string_view indent;
  std::string_view target;
  char axis;
};

// Matches ^(\s*)([A-Za-z0-9_]+\.[xyzw]) = dot\([^;]*\bshadowMap([UVZ])\b on one line. The text is a whole
// shader with its prelude, so this runs on every line: a scan, not a regex engine (which cost most of a translation).
bool matchLightWrite(std::string_view line, LightWrite& out) {
  size_t i = 0;
  while (i < line.size() && isSpace(line[i])) ++i;
  const size_t targetStart = i;
  while (i < line.size() && isWord(line[i])) ++i;
  // Exactly one component is accepted: r1.xy stops at the comparison with the dot text below,
  // since y follows where a space is expected.
  if (i == targetStart || i + 2 > line.size() || line[i] != '.') return false;
  const char component = line[i + 1];
  if (component != 'x' && component != 'y' && component != 'z' && component != 'w') return false;
  i += 2;
  const std::string_view target = line.substr(targetStart, i - targetStart);
  constexpr std::string_view kDot = " = dot(";
  if (line.substr(i, kDot.size()) != kDot) return false;
  i += kDot.size();
  // [^;]* is greedy: the last shadowMap axis with word boundaries before the first ';' is the one matched.
  const std::string_view region = line.substr(i, line.substr(i).find(';'));
  constexpr std::string_view kName = "shadowMap";
  // Searching backward gives the last match first, and a candidate that fails a test gives way to
  // the one before it. The check for 0 keeps at - 1 from wrapping around.
  for (size_t at = region.rfind(kName); at != std::string_view::npos; at = at == 0 ? std::string_view::npos : region.rfind(kName, at - 1)) {
    const size_t axisAt = at + kName.size();
    if (axisAt >= region.size()) continue;
    const char axis = region[axisAt];
    if (axis != 'U' && axis != 'V' && axis != 'Z') continue;
    // Together with the next test this demands a whole word, so g_shadowMapU and shadowMapU2 are
    // both refused.
    if (at > 0 && isWord(region[at - 1])) continue;
    if (axisAt + 1 < region.size() && isWord(region[axisAt + 1])) continue;
    out = {line.substr(0, targetStart), target, axis};
    return true;
  }
  return false;
}

struct Parameter {
  bool output;
  std::string_view name;
  size_t end;  // just past the ':'
};

// Matches \b(in|out)\s+(?:precise\s+)?\w+\s+(\w+)\s*: at `at`.
bool matchParameterAt(std::string_view text, size_t at, Parameter& out) {
  // The keyword must start a word, so the "in" inside "main" does not count. An "inout" parameter
  // is not matched either: no space follows its "in", and its "out" does not start a word.
  if (at > 0 && isWord(text[at - 1])) return false;
  bool output;
  size_t i = at;
  if (text.substr(i, 3) == "out") {
    output = true;
    i += 3;
  } else if (text.substr(i, 2) == "in") {
    output = false;
    i += 2;
  } else {
    return false;
  }
  auto spaces = [&](size_t from) {
    while (from < text.size() && isSpace(text[from])) ++from;
    return from;
  };
  auto word = [&](size_t from) {
    while (from < text.size() && isWord(text[from])) ++from;
    return from;
  };
  const size_t afterKeyword = spaces(i);
  if (afterKeyword == i) return false;
  // The rest from `from`: \w+\s+(\w+)\s*: — every repetition is decided by the next character, so one scan.
  auto rest = [&](size_t from) {
    const size_t typeEnd = word(from);
    if (typeEnd == from) return false;
    const size_t nameStart = spaces(typeEnd);
    if (nameStart == typeEnd) return false;
    const size_t nameEnd = word(nameStart);
    if (nameEnd == nameStart) return false;
    const size_t colon = spaces(nameEnd);
    if (colon >= text.size() || text[colon] != ':') return false;
    out = {output, text.substr(nameStart, nameEnd - nameStart), colon + 1};
    return true;
  };
  // The optional "precise" is tried first, as the greedy group would be, then the path without it.
  constexpr std::string_view kPrecise = "precise";
  // If the path through "precise" fails, the word is read as the type instead, so "in precise x :"
  // still yields the name x.
  if (text.substr(afterKeyword, kPrecise.size()) == kPrecise) {
    const size_t afterPrecise = spaces(afterKeyword + kPrecise.size());
    if (afterPrecise != afterKeyword + kPrecise.size() && rest(afterPrecise)) return true;
  }
  return rest(afterKeyword);
}

}  // namespace

std::vector<std::pair<bool, std::string>> entryParameters(std::string_view parameters) {
  std::vector<std::pair<bool, std::string>> found;
  for (size_t at = 0; at < parameters.size();) {
    Parameter parameter;
    if (matchParameterAt(parameters, at, parameter)) {
      found.emplace_back(parameter.output, std::string(parameter.name));
      // Scanning goes on after the colon, so a matched parameter is not read twice; after a miss
      // it moves by one character.
      at = parameter.end;
    } else {
      ++at;
    }
  }
  return found;
}

void applyLightPass(std::string& text) {
  if (text.find("shadowMapU") == std::string::npos) return;
  std::string result;
  result.reserve(text.size() + 256);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline gets one, so the rebuilt text ends with a newline even when
    // the input did not.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    result.append(line);
    result += '\n';
    LightWrite match;
    // The copy goes after the matched line because it reads the value just written: a dot product
    // with shadowMapV into oT1.y is followed by kxLight.y = oT1.y.
    if (matchLightWrite(line, match)) {
      result.append(match.indent);
      result += "kxLight.";
      result += match.axis == 'U' ? 'x' : match.axis == 'V' ? 'y' : 'z';
      result += " = ";
      result.append(match.target);
      result += ";\n";
    }
    start = end + 1;
  }
  text = std::move(result);
}

void wrapVertexMain(std::string& text) {
  constexpr std::string_view kHead = "#ifndef __spirv__\n[shader(\"vertex\")]\n#endif\nvoid main(\n";
  constexpr std::string_view kParametersEnd = ")\n{\n";
  constexpr std::string_view kLightOutput =
      ",\n#if defined(__spirv__) && defined(KX_VULKAN_BUFFERS)\n[[vk::location(20)]]\n#endif\n\tout float4 oKxLight : KXLIGHT0";
  constexpr std::string_view kMotionOutputs =
      ",\n#if defined(__spirv__) && defined(KX_VULKAN_BUFFERS)\n[[vk::location(21)]]\n#endif\n\tout float4 oKxMotionPrev : "
      "KX_MOTION0,\n#if defined(__spirv__) && defined(KX_VULKAN_BUFFERS)\n[[vk::location(22)]]\n#endif\n\tout float4 "
      "oKxMotionCur : KX_MOTION1";
  const size_t head = text.find(kHead);
  if (head == std::string::npos) return;
  const size_t parametersStart = head + kHead.size();
  const size_t parametersEnd = text.find(kParametersEnd, parametersStart);
  if (parametersEnd == std::string::npos) return;
  const std::string parameters = text.substr(parametersStart, parametersEnd - parametersStart);

  std::string outer = parameters;
  // The motion outputs go in front of the light output if there is one, else at the end. Their
  // text begins with a comma, so it continues the list in either place.
  const size_t light = outer.find(kLightOutput);
  outer.insert(light == std::string::npos ? outer.size() : light, kMotionOutputs);

  std::string current, previous, declarations;
  for (const auto& [isOutput, name] : entryParameters(parameters)) {
    if (!current.empty()) current += ", ";
    current += name;
    if (!previous.empty()) previous += ", ";
    // Outputs of the first call go to kxPrev_ locals, which leaves the real outputs to the second
    // call. Inputs are passed on unchanged to both.
    if (isOutput) {
      previous += "kxPrev_" + name;
      fmt::format_to(std::back_inserter(declarations), "\tfloat4 kxPrev_{};\n", name);
    } else {
      previous += name;
    }
  }

  // The shader attribute goes with the old head, so only the appended main remains an entry point.
  text.replace(head, kHead.size(), "void kxVsMain(\n");
  text += "\n\n#ifndef __spirv__\n[shader(\"vertex\")]\n#endif\nvoid main(\n";
  text += outer;
  text += ")\n{\n";
  text += declarations;
  // The previous position needs a value even when g_KxMotionValid is 0 and the first call is
  // skipped, since it is copied to oKxMotionPrev below.
  text += "\tkxPrev_oPos = 0.0;\n";
  text += "\t[branch] if (g_KxMotionValid != 0)\n\t{\n";
  text += "\t\tkxPrevConsts = true;\n\t\tkxVsMain(" + previous + ");\n\t}\n";
  // The flag is cleared before the second call, so that the real outputs come from the current
  // constants.
  text += "\tkxPrevConsts = false;\n\tkxVsMain(" + current + ");\n";
  text += "\toKxMotionPrev = kxPrev_oPos;\n\toKxMotionCur = oPos;\n}";
}

}  // namespace shadesmith
