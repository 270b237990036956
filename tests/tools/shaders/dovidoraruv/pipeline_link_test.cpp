// A vertex and a pixel shader from shadesmith link into one graphics pipeline on Mesa's software Vulkan device,
// with the Khronos validation layer watching: the stage interface, the bindings of the shared header and the
// vertex inputs all have to agree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <cstdlib>
#include <cstring>
#include <regex>

#include "fixture_corpus.h"
#include "hlsl_compiler.h"

namespace shadesmith::test {
namespace {

// A Vulkan structure with its type set and everything else zero.
template <typename T>
T make(VkStructureType type) {
  T value{};
  value.sType = type;
  return value;
}

// lavapipe allows 128 sampled images and 32 samplers per stage; three heaps and the sampler heap must fit.
constexpr uint32_t kHeapSize = 32;

std::vector<uint32_t> readSpirv(const std::filesystem::path& path) {
  const std::string bytes = readFile(path);
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

struct VertexInput {
  uint32_t location;
  bool integer;
};

// The vertex inputs the generated entry declares, with their locations in the chosen setting.
std::vector<VertexInput> vertexInputs(const std::string& hlsl, bool buffers) {
  static const std::regex input(
      R"(\[\[vk::location\((\d+)\)\]\] \n#else\n\[\[vk::location\((\d+)\)\]\] \n#endif\nin (float4|uint4) \w+ :)");
  const std::string head = hlsl.substr(0, hlsl.find("\tin uint iVertexId"));
  std::vector<VertexInput> inputs;
  for (auto it = std::sregex_iterator(head.begin(), head.end(), input); it != std::sregex_iterator(); ++it) {
    inputs.push_back({uint32_t(std::stoul((*it)[buffers ? 1 : 2])), (*it)[3] == "uint4"});
  }
  return inputs;
}

class ValidatedDevice {
 public:
  ValidatedDevice() {
    // The software device only; other drivers on the machine are not what is checked here.
    for (const char* icd : {"/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", "/usr/share/vulkan/icd.d/lvp_icd.json"}) {
      if (std::filesystem::exists(icd)) setenv("VK_ICD_FILENAMES", icd, 1);
    }
    const char* layers[] = {"VK_LAYER_KHRONOS_validation"};
    const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    auto app = make<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "shadesmith pipeline test";
    app.apiVersion = VK_API_VERSION_1_1;
    auto messenger = make<VkDebugUtilsMessengerCreateInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
    messenger.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messenger.pfnUserCallback = [](VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                                   const VkDebugUtilsMessengerCallbackDataEXT* data, void* self) -> VkBool32 {
      static_cast<ValidatedDevice*>(self)->messages.push_back(data->pMessage);
      return VK_FALSE;
    };
    messenger.pUserData = this;
    auto instanceInfo = make<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    instanceInfo.pNext = &messenger;  // also watches instance creation itself
    instanceInfo.pApplicationInfo = &app;
    instanceInfo.enabledLayerCount = 1;
    instanceInfo.ppEnabledLayerNames = layers;
    instanceInfo.enabledExtensionCount = 1;
    instanceInfo.ppEnabledExtensionNames = extensions;
    if (vkCreateInstance(&instanceInfo, nullptr, &instance) != VK_SUCCESS) return;
    const auto createMessenger =
        reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
    createMessenger(instance, &messenger, nullptr, &debugMessenger);

    uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance, &count, devices.data());
    for (VkPhysicalDevice d : devices) {
      VkPhysicalDeviceProperties properties;
      vkGetPhysicalDeviceProperties(d, &properties);
      if (properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) physical = d;
    }
    if (!physical) return;
    VkPhysicalDeviceFeatures features;
    vkGetPhysicalDeviceFeatures(physical, &features);
    const float priority = 1.0f;
    auto queue = make<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    queue.queueFamilyIndex = 0;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    auto deviceInfo = make<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    // glslang drops pixel-shader inputs the shader never reads, so the vertex shader's full interpolator set meets
    // a smaller one; maintenance4 makes that relaxed interface matching legal.
    const char* deviceExtensions[] = {"VK_KHR_maintenance4"};
    auto m4 = make<VkPhysicalDeviceMaintenance4FeaturesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_FEATURES_KHR);
    m4.maintenance4 = VK_TRUE;
    deviceInfo.pNext = &m4;
    deviceInfo.enabledExtensionCount = 1;
    deviceInfo.ppEnabledExtensionNames = deviceExtensions;
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queue;
    deviceInfo.pEnabledFeatures = &features;
    vkCreateDevice(physical, &deviceInfo, nullptr, &device);
  }

  ~ValidatedDevice() {
    if (device) vkDestroyDevice(device, nullptr);
    if (debugMessenger) {
      reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"))(
          instance, debugMessenger, nullptr);
    }
    if (instance) vkDestroyInstance(instance, nullptr);
  }

  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT debugMessenger = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  std::vector<std::string> messages;
};

// The descriptor sets the shared header declares: the four heaps in set 0, the constant and vertex buffers in set 1.
std::vector<VkDescriptorSetLayout> headerSetLayouts(VkDevice device, bool buffers) {
  const VkShaderStageFlags stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  const VkDescriptorType constants = buffers ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  const std::vector<VkDescriptorSetLayoutBinding> sets[2] = {
      {{0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kHeapSize, stages, nullptr},
       {1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kHeapSize, stages, nullptr},
       {2, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kHeapSize, stages, nullptr},
       {3, VK_DESCRIPTOR_TYPE_SAMPLER, kHeapSize, stages, nullptr}},
      {{0, constants, 1, stages, nullptr},
       {1, constants, 1, stages, nullptr},
       {2, constants, 1, stages, nullptr},
       {3, constants, 1, stages, nullptr},
       {4, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, stages, nullptr},
       {5, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, stages, nullptr},
       {6, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, stages, nullptr}},
  };
  std::vector<VkDescriptorSetLayout> layouts;
  for (const auto& bindings : sets) {
    auto info = make<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    info.bindingCount = uint32_t(bindings.size());
    info.pBindings = bindings.data();
    VkDescriptorSetLayout layout;
    EXPECT_EQ(vkCreateDescriptorSetLayout(device, &info, nullptr, &layout), VK_SUCCESS);
    layouts.push_back(layout);
  }
  return layouts;
}

class PipelineLink : public ::testing::TestWithParam<Variant> {};

TEST_P(PipelineLink, VertexAndPixelShaderFormOnePipeline) {
  const bool buffers = GetParam() == Variant::VulkanBuffers;
  HlslCompiler compiler;
  const std::string heap = "-DKX_DESCRIPTOR_HEAP_SIZE=" + std::to_string(kHeapSize);
  const std::filesystem::path vsHlsl = compiler.translate("vs_basic", fixture("vs_basic").bytes);
  const std::filesystem::path psHlsl = compiler.translate("ps_shadow", fixture("ps_shadow").bytes);
  const Compiled vs = compiler.compile(vsHlsl, true, GetParam(), {heap});
  const Compiled ps = compiler.compile(psHlsl, false, GetParam(), {heap});
  ASSERT_EQ(vs.glslang.exitCode + vs.validator.exitCode, 0) << vs.glslang.out << vs.validator.out;
  ASSERT_EQ(ps.glslang.exitCode + ps.validator.exitCode, 0) << ps.glslang.out << ps.validator.out;

  ValidatedDevice gpu;
  ASSERT_NE(gpu.device, VK_NULL_HANDLE) << "no software Vulkan device with the validation layer";
  VkDevice device = gpu.device;

  VkShaderModule modules[2];
  const std::vector<uint32_t> code[2] = {readSpirv(vs.spirv), readSpirv(ps.spirv)};
  for (int i = 0; i < 2; ++i) {
    auto info = make<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    info.codeSize = code[i].size() * 4;
    info.pCode = code[i].data();
    ASSERT_EQ(vkCreateShaderModule(device, &info, nullptr, &modules[i]), VK_SUCCESS);
  }
  const std::vector<VkDescriptorSetLayout> setLayouts = headerSetLayouts(device, buffers);
  auto layoutInfo = make<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  layoutInfo.setLayoutCount = uint32_t(setLayouts.size());
  layoutInfo.pSetLayouts = setLayouts.data();
  VkPipelineLayout layout;
  ASSERT_EQ(vkCreatePipelineLayout(device, &layoutInfo, nullptr, &layout), VK_SUCCESS);

  // Colour output 0 and the motion target 4; the targets between them are unused.
  const VkAttachmentDescription attachments[2] = {
      {0, VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE,
       VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL},
      {0, VK_FORMAT_R16G16B16A16_SFLOAT, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE,
       VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL}};
  const VkAttachmentReference unused{VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_UNDEFINED};
  const VkAttachmentReference targets[5] = {{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL}, unused, unused, unused,
                                            {1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL}};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 5;
  subpass.pColorAttachments = targets;
  auto passInfo = make<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
  passInfo.attachmentCount = 2;
  passInfo.pAttachments = attachments;
  passInfo.subpassCount = 1;
  passInfo.pSubpasses = &subpass;
  VkRenderPass pass;
  ASSERT_EQ(vkCreateRenderPass(device, &passInfo, nullptr, &pass), VK_SUCCESS);

  std::vector<VkVertexInputAttributeDescription> attributes;
  for (const VertexInput& input : vertexInputs(readFile(vsHlsl), buffers)) {
    attributes.push_back({input.location, 0, input.integer ? VK_FORMAT_R32G32B32A32_UINT : VK_FORMAT_R32G32B32A32_SFLOAT,
                          uint32_t(attributes.size() * 16)});
  }
  ASSERT_EQ(attributes.size(), 4u) << "position, normal, texture coordinate and colour";
  const VkVertexInputBindingDescription binding{0, uint32_t(attributes.size() * 16), VK_VERTEX_INPUT_RATE_VERTEX};
  auto vertexInput = make<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
  vertexInput.vertexBindingDescriptionCount = 1;
  vertexInput.pVertexBindingDescriptions = &binding;
  vertexInput.vertexAttributeDescriptionCount = uint32_t(attributes.size());
  vertexInput.pVertexAttributeDescriptions = attributes.data();

  VkPipelineShaderStageCreateInfo stages[2] = {make<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO),
                                               make<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO)};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  for (int i = 0; i < 2; ++i) {
    stages[i].module = modules[i];
    stages[i].pName = "main";
  }
  auto assembly = make<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  auto viewport = make<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  auto raster = make<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.lineWidth = 1.0f;
  auto multisample = make<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState blend[5] = {};
  for (auto& b : blend) b.colorWriteMask = 0xF;
  auto blendState = make<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
  blendState.attachmentCount = 5;
  blendState.pAttachments = blend;
  const VkDynamicState dynamic[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  auto dynamicState = make<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
  dynamicState.dynamicStateCount = 2;
  dynamicState.pDynamicStates = dynamic;
  auto pipelineInfo = make<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
  pipelineInfo.stageCount = 2;
  pipelineInfo.pStages = stages;
  pipelineInfo.pVertexInputState = &vertexInput;
  pipelineInfo.pInputAssemblyState = &assembly;
  pipelineInfo.pViewportState = &viewport;
  pipelineInfo.pRasterizationState = &raster;
  pipelineInfo.pMultisampleState = &multisample;
  pipelineInfo.pColorBlendState = &blendState;
  pipelineInfo.pDynamicState = &dynamicState;
  pipelineInfo.layout = layout;
  pipelineInfo.renderPass = pass;
  VkPipeline pipeline = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, &pipeline), VK_SUCCESS);

  vkDestroyPipeline(device, pipeline, nullptr);
  vkDestroyRenderPass(device, pass, nullptr);
  vkDestroyPipelineLayout(device, layout, nullptr);
  for (VkDescriptorSetLayout l : setLayouts) vkDestroyDescriptorSetLayout(device, l, nullptr);
  for (VkShaderModule m : modules) vkDestroyShaderModule(device, m, nullptr);
  EXPECT_THAT(gpu.messages, ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Settings, PipelineLink, ::testing::Values(Variant::VulkanBuffers, Variant::Vulkan),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                           return info.param == Variant::VulkanBuffers ? std::string("VulkanBuffers") : std::string("Vulkan");
                         });

}  // namespace
}  // namespace shadesmith::test
