#include "vertex_post_passes.h"

#include <fmt/format.h>

#include <regex>
#include <string_view>

namespace shadesmith {

void applyLightPass(std::string& text) {
  if (text.find("shadowMapU") == std::string::npos) return;
  static const std::regex lightWrite(R"(^(\s*)([A-Za-z0-9_]+\.[xyzw]) = dot\([^;]*\bshadowMap([UVZ])\b)",
                                     std::regex::ECMAScript | std::regex::optimize);
  std::string result;
  result.reserve(text.size() + 256);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    result.append(line);
    result += '\n';
    std::match_results<std::string_view::const_iterator> match;
    if (std::regex_search(line.begin(), line.end(), match, lightWrite)) {
      const char axis = match[3].str()[0];
      fmt::format_to(std::back_inserter(result), "{}kxLight.{} = {};\n", match[1].str(),
                     axis == 'U' ? 'x' : axis == 'V' ? 'y' : 'z', match[2].str());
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
  static const std::regex parameter(R"(\b(in|out)\s+(?:precise\s+)?\w+\s+(\w+)\s*:)",
                                    std::regex::ECMAScript | std::regex::optimize);

  const size_t head = text.find(kHead);
  if (head == std::string::npos) return;
  const size_t parametersStart = head + kHead.size();
  const size_t parametersEnd = text.find(kParametersEnd, parametersStart);
  if (parametersEnd == std::string::npos) return;
  const std::string parameters = text.substr(parametersStart, parametersEnd - parametersStart);

  std::string outer = parameters;
  const size_t light = outer.find(kLightOutput);
  outer.insert(light == std::string::npos ? outer.size() : light, kMotionOutputs);

  std::string current, previous, declarations;
  for (auto it = std::sregex_iterator(parameters.begin(), parameters.end(), parameter); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[2].str();
    const bool isOutput = (*it)[1].str() == "out";
    if (!current.empty()) current += ", ";
    current += name;
    if (!previous.empty()) previous += ", ";
    if (isOutput) {
      previous += "kxPrev_" + name;
      fmt::format_to(std::back_inserter(declarations), "\tfloat4 kxPrev_{};\n", name);
    } else {
      previous += name;
    }
  }

  text.replace(head, kHead.size(), "void kxVsMain(\n");
  text += "\n\n#ifndef __spirv__\n[shader(\"vertex\")]\n#endif\nvoid main(\n";
  text += outer;
  text += ")\n{\n";
  text += declarations;
  text += "\tkxPrev_oPos = 0.0;\n";
  text += "\t[branch] if (g_KxMotionValid != 0)\n\t{\n";
  text += "\t\tkxPrevConsts = true;\n\t\tkxVsMain(" + previous + ");\n\t}\n";
  text += "\tkxPrevConsts = false;\n\tkxVsMain(" + current + ");\n";
  text += "\toKxMotionPrev = kxPrev_oPos;\n\toKxMotionCur = oPos;\n}";
}

}  // namespace shadesmith
