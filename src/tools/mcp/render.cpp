#include "tools/mcp/render.h"

#include <nlohmann/json.hpp>

#include "base/json/writer.h"

namespace corvane::tools::mcp {

namespace {

std::string string_at(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string render_resource(const nlohmann::json& resource) {
  const std::string uri = string_at(resource, "uri");
  if (resource.is_object() && resource.contains("text") && resource["text"].is_string())
    return "[resource " + uri + "]\n" + resource["text"].get<std::string>();
  return "[resource " + uri + ": " + std::to_string(string_at(resource, "blob").size()) + " base64 bytes]";
}

std::string render_block(const nlohmann::json& block) {
  const std::string type = string_at(block, "type");
  if (type == "text") return string_at(block, "text");
  if (type == "image" || type == "audio")
    return "[" + type + " content: " + string_at(block, "mimeType") + " (" +
           std::to_string(string_at(block, "data").size()) + " base64 bytes)]";
  if (type == "resource") return render_resource(block.is_object() ? block.value("resource", nlohmann::json()) : nlohmann::json());
  if (type == "resource_link") return "[resource link " + string_at(block, "uri") + ": " + string_at(block, "name") + "]";
  std::string encoded;
  json::Writer(encoded).value(block);
  return "[" + (type.empty() ? std::string("unknown") : type) + " content: " + std::to_string(encoded.size()) +
         " bytes]";
}

std::string join(const nlohmann::json& array, std::string (*render)(const nlohmann::json&)) {
  std::string out;
  if (!array.is_array()) return out;
  bool first = true;
  for (const auto& item : array) {
    if (!first) out += '\n';
    first = false;
    out += render(item);
  }
  return out;
}

}  // namespace

std::string render_tool_result(const nlohmann::json& result) {
  if (!result.is_object() || !result.contains("content")) return {};
  return join(result["content"], &render_block);
}

std::string render_resource_contents(const nlohmann::json& answer) {
  if (!answer.is_object() || !answer.contains("contents")) return {};
  return join(answer["contents"], &render_resource);
}

}  // namespace corvane::tools::mcp
