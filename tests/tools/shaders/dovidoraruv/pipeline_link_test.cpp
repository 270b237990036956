// Vertex and pixel shaders from shadesmith on Mesa's software Vulkan device, with the Khronos validation layer
// watching: they link into one pipeline (stage interface, the shared header's bindings and the vertex inputs have
// to agree), and a draw computes what the microcode means.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <array>
#include <cstdlib>
#include <deque>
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

// Vulkan takes SPIR-V as aligned 32-bit words, so the bytes are copied into a word vector instead
// of casting the string's data. A missing or empty file gives whatever readFile returns, and bytes
// past the last full word are dropped.
std::vector<uint32_t> readSpirv(const std::filesystem::path& path) {
  const std::string bytes = readFile(path);
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// One input of the generated vertex entry. The integer flag separates uint4 from float4, because
// the attribute format given to the pipeline has to be of the same numeric kind as the shader's
// input.
struct VertexInput {
  uint32_t location;
  bool integer;
};

// The vertex inputs the generated entry declares, with their locations in the chosen setting.
std::vector<VertexInput> vertexInputs(const std::string& hlsl, bool buffers) {
  // Each input carries two locations, the first for the buffer setting and the second after #else.
  // With 0 in the first and 3 in the second, group 1 gives 0 and group 2 gives 3. Spaces and line
  // breaks must match the generated text exactly; an input written otherwise is skipped, which the
  // count check in PipelineLink notices.
  static const std::regex input(
      R"(\[\[vk::location\((\d+)\)\]\] \n#else\n\[\[vk::location\((\d+)\)\]\] \n#endif\nin (float4|uint4) \w+ :)");
  // Cuts the text off at the vertex index parameter, so nothing after it can match; without that
  // parameter the whole text is searched. The piece needs a name of its own because the regex
  // iterators point into it.
  const std::string head = hlsl.substr(0, hlsl.find("\tin uint iVertexId"));
  std::vector<VertexInput> inputs;
  for (auto it = std::sregex_iterator(head.begin(), head.end(), input); it != std::sregex_iterator(); ++it) {
    inputs.push_back({uint32_t(std::stoul((*it)[buffers ? 1 : 2])), (*it)[3] == "uint4"});
  }
  return inputs;
}

// A Vulkan instance with the validation layer, a logical device on a CPU implementation and the
// list of what the layer reported. The tests end by expecting that list to be empty. The callback
// holds this object's address, so the object must stay where it was built, and it has to outlive
// whatever is created from its device.
class ValidatedDevice {
 public:
  // Failure is not thrown or returned: the constructor stops early and the remaining handles stay
  // null. Callers therefore have to check device before they use anything else.
  ValidatedDevice() {
    // The software device only; other drivers on the machine are not what is checked here.
    for (const char* icd : {"/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", "/usr/share/vulkan/icd.d/lvp_icd.json"}) {
      // Has to happen before vkCreateInstance, since the loader reads the variable while looking
      // for drivers. If both files exist the second one wins; if neither does, the variable is
      // left alone and the device type check below still picks a CPU device.
      if (std::filesystem::exists(icd)) setenv("VK_ICD_FILENAMES", icd, 1);
    }
    const char* layers[] = {"VK_LAYER_KHRONOS_validation"};
    const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    auto app = make<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "shadesmith pipeline test";
    // The same version as the vulkan1.1 target environment HlslCompiler passes to glslang and
    // spirv-val, so the device accepts the SPIR-V they agreed on.
    app.apiVersion = VK_API_VERSION_1_1;
    auto messenger = make<VkDebugUtilsMessengerCreateInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
    // Information and verbose messages are left out because the tests treat whatever arrives here
    // as a failure.
    messenger.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    // The lambda has to be captureless to convert to a C function pointer, so the object comes in
    // through pUserData. Returning VK_FALSE lets the Vulkan call that caused the message carry on.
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
    // Also taken when the validation layer or the debug extension is not installed, which instance
    // creation reports as an error. The test then fails on its null device check.
    if (vkCreateInstance(&instanceInfo, nullptr, &instance) != VK_SUCCESS) return;
    // An extension function, so its address has to be asked for through the instance.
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
      // Selects by device type and not by name. With several CPU devices the last one listed is
      // used.
      if (properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) physical = d;
    }
    if (!physical) return;
    VkPhysicalDeviceFeatures features;
    // Passes all core features the device supports on to device creation below, so that a shader
    // is not refused for a capability whose feature was merely left off.
    vkGetPhysicalDeviceFeatures(physical, &features);
    const float priority = 1.0f;
    auto queueInfo = make<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    // Draws, copies and barriers all go to family 0. The command pool in OnePixel leaves its
    // family index at zero to match, so the two have to change together.
    queueInfo.queueFamilyIndex = 0;
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    auto deviceInfo = make<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    // glslang drops pixel-shader inputs the shader never reads, so the vertex shader's full interpolator set meets
    // a smaller one; maintenance4 makes that relaxed interface matching legal.
    const char* deviceExtensions[] = {"VK_KHR_maintenance4"};
    auto m4 = make<VkPhysicalDeviceMaintenance4FeaturesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_FEATURES_KHR);
    m4.maintenance4 = VK_TRUE;
    // Naming the extension is not enough; the feature has to be switched on through this chained
    // structure as well.
    deviceInfo.pNext = &m4;
    deviceInfo.enabledExtensionCount = 1;
    deviceInfo.ppEnabledExtensionNames = deviceExtensions;
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queueInfo;
    deviceInfo.pEnabledFeatures = &features;
    if (vkCreateDevice(physical, &deviceInfo, nullptr, &device) == VK_SUCCESS) vkGetDeviceQueue(device, 0, 0, &queue);
  }

  // Children go before their parent: the device and the messenger before the instance. The
  // messenger outlasts the device, and messages is still alive during this body, so a report made
  // while the device is destroyed has somewhere to go.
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
  VkQueue queue = VK_NULL_HANDLE;
  std::vector<std::string> messages;

  // Memory of a type that the host can map; lavapipe's memory is all of it.
  VkDeviceMemory allocate(const VkMemoryRequirements& requirements) {
    VkPhysicalDeviceMemoryProperties properties;
    vkGetPhysicalDeviceMemoryProperties(physical, &properties);
    // Coherent memory lets the code write and read through mapped pointers without flushing or
    // invalidating ranges.
    const VkMemoryPropertyFlags wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    auto info = make<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    info.allocationSize = requirements.size;
    for (uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
      // The shift binds tighter than the &, so this tests bit i of the allowed types. With
      // memoryTypeBits 0b0110, type 0 is passed over and type 1 is the first candidate. The first
      // type that also has both wanted properties is taken.
      if ((requirements.memoryTypeBits >> i & 1) && (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
        info.memoryTypeIndex = i;
        break;
      }
    }
    VkDeviceMemory memory = VK_NULL_HANDLE;
    EXPECT_EQ(vkAllocateMemory(device, &info, nullptr, &memory), VK_SUCCESS);
    return memory;
  }
};

// The descriptor sets the shared header declares: the four heaps in set 0, the constant and vertex buffers in set 1.
std::vector<VkDescriptorSetLayout> headerSetLayouts(VkDevice device, bool buffers) {
  // One pipeline layout serves both shaders, so each binding is visible to both stages.
  const VkShaderStageFlags stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  // With the buffer layout the shaders read their constants from storage buffers, otherwise from
  // uniform buffers. The type must agree with the SPIR-V, and OnePixel::draw repeats the same
  // choice when it writes the descriptors.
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
  // The position in this vector is the set number the shaders use, so the heaps have to come
  // first. The caller owns the layouts and destroys them.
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


// Everything one pipeline needs, destroyed with it.
struct GraphicsPipeline {
  // Builds all objects in order of dependency, from modules and set layouts to the pipeline. It
  // takes over the render pass it is given and destroys it in the destructor. The outcome of the
  // last step is kept in result for the test to check, while failures before it are reported here
  // without stopping.
  GraphicsPipeline(VkDevice d, const std::filesystem::path& vs, const std::filesystem::path& ps, bool buffers,
                   const std::vector<VkVertexInputAttributeDescription>& attributes, VkRenderPass renderPass)
      : device(d), pass(renderPass) {
    const std::vector<uint32_t> code[2] = {readSpirv(vs), readSpirv(ps)};
    for (int i = 0; i < 2; ++i) {
      auto info = make<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
      // The size is wanted in bytes, while the vector counts words.
      info.codeSize = code[i].size() * 4;
      info.pCode = code[i].data();
      EXPECT_EQ(vkCreateShaderModule(device, &info, nullptr, &modules[i]), VK_SUCCESS);
    }
    setLayouts = headerSetLayouts(device, buffers);
    auto layoutInfo = make<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    layoutInfo.setLayoutCount = uint32_t(setLayouts.size());
    layoutInfo.pSetLayouts = setLayouts.data();
    EXPECT_EQ(vkCreatePipelineLayout(device, &layoutInfo, nullptr, &layout), VK_SUCCESS);

    // The attributes are interleaved in one binding, 16 bytes each: four of them give a stride of
    // 64 with offsets 0, 16, 32 and 48. With no attributes the binding count below is 0 and this
    // description is not read.
    const VkVertexInputBindingDescription binding{0, uint32_t(attributes.size() * 16), VK_VERTEX_INPUT_RATE_VERTEX};
    auto vertexInput = make<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    vertexInput.vertexBindingDescriptionCount = attributes.empty() ? 0 : 1;
    vertexInput.pVertexBindingDescriptions = &binding;
    vertexInput.vertexAttributeDescriptionCount = uint32_t(attributes.size());
    vertexInput.pVertexAttributeDescriptions = attributes.data();
    VkPipelineShaderStageCreateInfo stages[2] = {make<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO),
                                                 make<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO)};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    for (int i = 0; i < 2; ++i) {
      stages[i].module = modules[i];
      // The entry point name HlslCompiler gives glslang with -e.
      stages[i].pName = "main";
    }
    auto assembly = make<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    auto viewport = make<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    // Just the counts are given, with no rectangles, because both states are dynamic and are set
    // while recording the draw.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    auto raster = make<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // With culling off, the winding of the triangle does not matter, including the effect of
    // Vulkan's downward y axis.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.lineWidth = 1.0f;
    auto multisample = make<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // The count has to equal the subpass's five colour attachments, unused ones included. The
    // write mask must be set because a zeroed one would discard the output.
    VkPipelineColorBlendAttachmentState blend[5] = {};
    for (auto& b : blend) b.colorWriteMask = 0xF;
    auto blendState = make<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    blendState.attachmentCount = 5;
    blendState.pAttachments = blend;
    const VkDynamicState dynamic[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    auto dynamicState = make<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
    dynamicState.dynamicStateCount = 2;
    dynamicState.pDynamicStates = dynamic;
    auto info = make<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertexInput;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blendState;
    info.pDynamicState = &dynamicState;
    info.layout = layout;
    info.renderPass = pass;
    result = vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
  }

  // Vulkan's destroy functions ignore null handles, so this also works after a step of the
  // constructor failed. The GPU must have finished with the pipeline, which OnePixel::draw ensures
  // by waiting for the queue.
  ~GraphicsPipeline() {
    vkDestroyPipeline(device, pipeline, nullptr);
    vkDestroyRenderPass(device, pass, nullptr);
    vkDestroyPipelineLayout(device, layout, nullptr);
    for (VkDescriptorSetLayout l : setLayouts) vkDestroyDescriptorSetLayout(device, l, nullptr);
    for (VkShaderModule m : modules) vkDestroyShaderModule(device, m, nullptr);
  }

  VkDevice device;
  VkRenderPass pass;
  VkShaderModule modules[2] = {};
  std::vector<VkDescriptorSetLayout> setLayouts;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkResult result = VK_ERROR_UNKNOWN;
};

// Colour output 0 and the motion target 4; the targets between them are unused. Attachment 0 ends ready to be
// copied out.
VkRenderPass colourAndMotionPass(VkDevice device, VkFormat colourFormat) {
  // Starting from an undefined layout is fine because both attachments are cleared. The colour is
  // stored and moved to the transfer source layout that the copy in OnePixel::draw names; the
  // motion result is thrown away.
  const VkAttachmentDescription attachments[2] = {
      {0, colourFormat, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
       VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL},
      {0, VK_FORMAT_R16G16B16A16_SFLOAT, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_DONT_CARE,
       VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL}};
  const VkAttachmentReference unused{VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_UNDEFINED};
  // The array position is the shader's output number and the value is the attachment index, so
  // output 4 lands in attachment 1. That is why the framebuffer needs two views and not five.
  const VkAttachmentReference targets[5] = {{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL}, unused, unused, unused,
                                            {1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL}};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 5;
  subpass.pColorAttachments = targets;
  // The copy after the pass waits for the colour writes.
  const VkSubpassDependency after{0, VK_SUBPASS_EXTERNAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                  VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, 0};
  auto info = make<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
  info.attachmentCount = 2;
  info.pAttachments = attachments;
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  info.dependencyCount = 1;
  info.pDependencies = &after;
  VkRenderPass pass = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateRenderPass(device, &info, nullptr, &pass), VK_SUCCESS);
  return pass;
}

// Whatever is not VulkanBuffers is called "Vulkan". Adding a third setting to the suite needs a
// name here too, since gtest rejects duplicate test names.
std::string settingName(const ::testing::TestParamInfo<Variant>& info) {
  return info.param == Variant::VulkanBuffers ? "VulkanBuffers" : "Vulkan";
}

class PipelineLink : public ::testing::TestWithParam<Variant> {};

TEST_P(PipelineLink, VertexAndPixelShaderFormOnePipeline) {
  const bool buffers = GetParam() == Variant::VulkanBuffers;
  HlslCompiler compiler;
  // The array size compiled into the shaders has to match the descriptor count in
  // headerSetLayouts, so both come from kHeapSize.
  const std::string heap = "-DKX_DESCRIPTOR_HEAP_SIZE=" + std::to_string(kHeapSize);
  const std::filesystem::path vsHlsl = compiler.translate("vs_basic", fixture("vs_basic").bytes);
  const std::filesystem::path psHlsl = compiler.translate("ps_shadow", fixture("ps_shadow").bytes);
  const Compiled vs = compiler.compile(vsHlsl, true, GetParam(), {heap});
  const Compiled ps = compiler.compile(psHlsl, false, GetParam(), {heap});
  ASSERT_EQ(vs.glslang.exitCode + vs.validator.exitCode, 0) << vs.glslang.out << vs.validator.out;
  ASSERT_EQ(ps.glslang.exitCode + ps.validator.exitCode, 0) << ps.glslang.out << ps.validator.out;

  ValidatedDevice gpu;
  ASSERT_NE(gpu.device, VK_NULL_HANDLE) << "no software Vulkan device with the validation layer";
  std::vector<VkVertexInputAttributeDescription> attributes;
  for (const VertexInput& input : vertexInputs(readFile(vsHlsl), buffers)) {
    // The offset is computed before the element is added, so the first attribute starts at 0 and
    // the fourth at 48. This matches the stride GraphicsPipeline derives from the count.
    attributes.push_back({input.location, 0, input.integer ? VK_FORMAT_R32G32B32A32_UINT : VK_FORMAT_R32G32B32A32_SFLOAT,
                          uint32_t(attributes.size() * 16)});
  }
  ASSERT_EQ(attributes.size(), 4u) << "position, normal, texture coordinate and colour";
  {
    // The inner scope destroys the pipeline before the messages are checked, so complaints from
    // its teardown count as well, and before gpu destroys the device.
    const GraphicsPipeline pipeline(gpu.device, vs.spirv, ps.spirv, buffers, attributes,
                                    colourAndMotionPass(gpu.device, VK_FORMAT_R8G8B8A8_UNORM));
    EXPECT_EQ(pipeline.result, VK_SUCCESS);
  }
  EXPECT_THAT(gpu.messages, ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Settings, PipelineLink, ::testing::Values(Variant::VulkanBuffers, Variant::Vulkan), settingName);

// The memory stays mapped for the buffer's whole life; freeing it ends the mapping.
struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  void* mapped = nullptr;
};

struct Image {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
};

// One pixel drawn with a shadesmith vertex and pixel shader, its colour output 0 read back.
class OnePixel {
 public:
  // Keeps a reference, so the device object has to outlive this one, and copies the device handle,
  // so the device must already have been created.
  explicit OnePixel(ValidatedDevice& gpu) : gpu_(gpu), device_(gpu.device) {}

  // Nothing may still be running on the GPU here; draw waits for the queue before it returns. The
  // descriptor sets and the command buffer need no calls of their own because they go with their
  // pools.
  ~OnePixel() {
    for (const Buffer& b : buffers_) {
      vkDestroyBuffer(device_, b.buffer, nullptr);
      vkFreeMemory(device_, b.memory, nullptr);
    }
    for (const Image& i : images_) {
      vkDestroyImageView(device_, i.view, nullptr);
      vkDestroyImage(device_, i.image, nullptr);
      vkFreeMemory(device_, i.memory, nullptr);
    }
    vkDestroySampler(device_, sampler_, nullptr);
    vkDestroyFramebuffer(device_, framebuffer_, nullptr);
    vkDestroyDescriptorPool(device_, pool_, nullptr);
    vkDestroyCommandPool(device_, commands_, nullptr);
  }

  Buffer& buffer(VkDeviceSize size) {
    Buffer b;
    auto info = make<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = size;
    // The usage covers both kinds of constant buffer and the target of the readback copy, so one
    // helper serves both settings.
    info.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    EXPECT_EQ(vkCreateBuffer(device_, &info, nullptr, &b.buffer), VK_SUCCESS);
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(device_, b.buffer, &requirements);
    b.memory = gpu_.allocate(requirements);
    vkBindBufferMemory(device_, b.buffer, b.memory, 0);
    vkMapMemory(device_, b.memory, 0, size, 0, &b.mapped);
    // Registers a test does not set therefore read as zero.
    std::memset(b.mapped, 0, size);
    buffers_.push_back(b);
    return buffers_.back();
  }

  Image& image(VkImageType type, VkImageViewType viewType, VkFormat format, uint32_t layers, VkImageUsageFlags usage) {
    Image i;
    auto info = make<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    // A cube view is allowed on a 2D image only if the image was created with this flag, and it
    // needs the six layers the caller passes.
    info.flags = viewType == VK_IMAGE_VIEW_TYPE_CUBE ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
    info.imageType = type;
    info.format = format;
    // One texel is enough for each use here: the blank textures and the one-pixel render targets.
    info.extent = {1, 1, 1};
    info.mipLevels = 1;
    info.arrayLayers = layers;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    EXPECT_EQ(vkCreateImage(device_, &info, nullptr, &i.image), VK_SUCCESS);
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(device_, i.image, &requirements);
    i.memory = gpu_.allocate(requirements);
    vkBindImageMemory(device_, i.image, i.memory, 0);
    auto viewInfo = make<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    viewInfo.image = i.image;
    viewInfo.viewType = viewType;
    viewInfo.format = format;
    viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
    EXPECT_EQ(vkCreateImageView(device_, &viewInfo, nullptr, &i.view), VK_SUCCESS);
    images_.push_back(i);
    return images_.back();
  }

  // Draws a triangle over the one pixel with the pipeline and returns the colour of output 0. The constant
  // buffers are filled by the caller before; the texture heaps hold one blank texture in every slot.
  std::array<float, 4> draw(const GraphicsPipeline& p, bool storage, const Buffer* bindings[7]) {
    // The three texture heaps have different dimensions in the shaders, so each needs a view of
    // its own kind even if the shader never samples it.
    const Image& texture2D = image(VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 1, VK_IMAGE_USAGE_SAMPLED_BIT);
    const Image& texture3D = image(VK_IMAGE_TYPE_3D, VK_IMAGE_VIEW_TYPE_3D, VK_FORMAT_R8G8B8A8_UNORM, 1, VK_IMAGE_USAGE_SAMPLED_BIT);
    const Image& textureCube = image(VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_CUBE, VK_FORMAT_R8G8B8A8_UNORM, 6, VK_IMAGE_USAGE_SAMPLED_BIT);
    // The format has to equal the one the render pass was made with. Full floats let the result be
    // compared exactly and make the pixel 16 bytes, the size of the readback buffer.
    const Image& colour = image(VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R32G32B32A32_SFLOAT, 1,
                                VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    const Image& motion = image(VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R16G16B16A16_SFLOAT, 1, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    Buffer& readback = buffer(16);
    // The sampler, pool, framebuffer and command pool each have a single member that the
    // destructor releases, so draw is meant to be called once per object.
    auto samplerInfo = make<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
    EXPECT_EQ(vkCreateSampler(device_, &samplerInfo, nullptr, &sampler_), VK_SUCCESS);

    const VkDescriptorType constants = storage ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    // Set 0 takes 96 images and 32 samplers. Set 1 takes 6 storage and 1 uniform buffer with
    // storage constants, or 2 and 5 without, so 8 of each covers both settings.
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 3 * kHeapSize}, {VK_DESCRIPTOR_TYPE_SAMPLER, kHeapSize},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 8}, {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 8}};
    auto poolInfo = make<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    poolInfo.maxSets = 2;
    poolInfo.poolSizeCount = 4;
    poolInfo.pPoolSizes = sizes;
    EXPECT_EQ(vkCreateDescriptorPool(device_, &poolInfo, nullptr, &pool_), VK_SUCCESS);
    VkDescriptorSet sets[2];
    auto allocInfo = make<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    allocInfo.descriptorPool = pool_;
    allocInfo.descriptorSetCount = 2;
    allocInfo.pSetLayouts = p.setLayouts.data();
    EXPECT_EQ(vkAllocateDescriptorSets(device_, &allocInfo, sets), VK_SUCCESS);
    // A flat list in binding order: entries 0 to 31 are 2D, 32 to 63 3D, 64 to 95 cube and 96 to
    // 127 samplers. Multiplying the binding by kHeapSize below finds its first entry. The list is
    // complete before pointers into it are taken, because growing could move it.
    std::vector<VkDescriptorImageInfo> images;
    for (const Image* heap : {&texture2D, &texture3D, &textureCube}) {
      for (uint32_t i = 0; i < kHeapSize; ++i) images.push_back({VK_NULL_HANDLE, heap->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
    }
    for (uint32_t i = 0; i < kHeapSize; ++i) images.push_back({sampler_, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED});
    std::vector<VkDescriptorBufferInfo> bufferInfos;
    // The position in bindings is the binding number in set 1, and all seven entries must be
    // there.
    for (int b = 0; b < 7; ++b) bufferInfos.push_back({bindings[b]->buffer, 0, VK_WHOLE_SIZE});
    std::vector<VkWriteDescriptorSet> writes;
    for (uint32_t heapBinding = 0; heapBinding < 4; ++heapBinding) {
      auto w = make<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
      w.dstSet = sets[0];
      w.dstBinding = heapBinding;
      w.descriptorCount = kHeapSize;
      w.descriptorType = heapBinding < 3 ? VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLER;
      w.pImageInfo = &images[heapBinding * kHeapSize];
      writes.push_back(w);
    }
    for (uint32_t b = 0; b < 7; ++b) {
      auto w = make<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
      w.dstSet = sets[1];
      w.dstBinding = b;
      w.descriptorCount = 1;
      // Has to follow the types in headerSetLayouts: constants at 0 to 3, storage buffers at 4 and
      // 5, a uniform buffer at 6.
      w.descriptorType = b < 4 ? constants : b < 6 ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
      w.pBufferInfo = &bufferInfos[b];
      writes.push_back(w);
    }
    vkUpdateDescriptorSets(device_, uint32_t(writes.size()), writes.data(), 0, nullptr);

    // In the order of the render pass's attachments, colour first.
    const VkImageView views[2] = {colour.view, motion.view};
    auto framebufferInfo = make<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
    framebufferInfo.renderPass = p.pass;
    framebufferInfo.attachmentCount = 2;
    framebufferInfo.pAttachments = views;
    framebufferInfo.width = framebufferInfo.height = framebufferInfo.layers = 1;
    EXPECT_EQ(vkCreateFramebuffer(device_, &framebufferInfo, nullptr, &framebuffer_), VK_SUCCESS);

    auto commandPoolInfo = make<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    EXPECT_EQ(vkCreateCommandPool(device_, &commandPoolInfo, nullptr, &commands_), VK_SUCCESS);
    VkCommandBuffer cb;
    auto cbInfo = make<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    cbInfo.commandPool = commands_;
    cbInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cbInfo.commandBufferCount = 1;
    EXPECT_EQ(vkAllocateCommandBuffers(device_, &cbInfo, &cb), VK_SUCCESS);
    auto begin = make<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    vkBeginCommandBuffer(cb, &begin);
    std::vector<VkImageMemoryBarrier> toSampled;
    for (const Image* heap : {&texture2D, &texture3D, &textureCube}) {
      auto barrier = make<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
      barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
      // The images have just been created and no texels are uploaded, so there is nothing to
      // preserve. An expected pixel must not depend on what a texture fetch returns.
      barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
      barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.image = heap->image;
      barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, heap == &textureCube ? 6u : 1u};
      toSampled.push_back(barrier);
    }
    // Layout changes are recorded before the render pass begins, and both shader stages wait for
    // them.
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                         0, 0, nullptr, 0, nullptr, uint32_t(toSampled.size()), toSampled.data());
    // Clears to zero. If the triangle missed the pixel, the readback would be zeros and not match
    // the expected colours, which are all nonzero.
    const VkClearValue clears[2] = {};
    auto passBegin = make<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    passBegin.renderPass = p.pass;
    passBegin.framebuffer = framebuffer_;
    passBegin.renderArea = {{0, 0}, {1, 1}};
    passBegin.clearValueCount = 2;
    passBegin.pClearValues = clears;
    vkCmdBeginRenderPass(cb, &passBegin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p.pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p.layout, 0, 2, sets, 0, nullptr);
    const VkViewport viewport{0, 0, 1, 1, 0, 1};
    const VkRect2D scissor{{0, 0}, {1, 1}};
    vkCmdSetViewport(cb, 0, 1, &viewport);
    vkCmdSetScissor(cb, 0, 1, &scissor);
    // Three vertices without a vertex buffer: the vertex shader takes its positions from constants
    // by vertex index.
    vkCmdDraw(cb, 3, 1, 0, 0);
    vkCmdEndRenderPass(cb);
    // Row length and image height of 0 mean tightly packed, so the one pixel lands at the start of
    // the buffer.
    const VkBufferImageCopy copy{0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {1, 1, 1}};
    vkCmdCopyImageToBuffer(cb, colour.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &copy);
    // Waiting for the queue does not by itself make the copy's writes visible to the CPU; this
    // barrier to the host stage does.
    auto toHost = make<VkBufferMemoryBarrier>(VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER);
    toHost.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    toHost.srcQueueFamilyIndex = toHost.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toHost.buffer = readback.buffer;
    toHost.size = VK_WHOLE_SIZE;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &toHost, 0, nullptr);
    vkEndCommandBuffer(cb);
    auto submit = make<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    EXPECT_EQ(vkQueueSubmit(gpu_.queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
    // The mapped memory may be read once the queue is idle, and the destructors rely on the same
    // wait.
    EXPECT_EQ(vkQueueWaitIdle(gpu_.queue), VK_SUCCESS);
    std::array<float, 4> pixel;
    std::memcpy(pixel.data(), readback.mapped, 16);
    return pixel;
  }

 private:
  ValidatedDevice& gpu_;
  VkDevice device_;
  // Deques, because buffer and image hand out references that must survive later additions. The
  // test holds seven buffers while draw adds the readback buffer; a vector could move them.
  std::deque<Buffer> buffers_;
  std::deque<Image> images_;
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkFramebuffer framebuffer_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkCommandPool commands_ = VK_NULL_HANDLE;
};

// Registers are 16 bytes, so register 16 starts at byte 256. There is no range check: a buffer of
// 4096 bytes holds registers 0 to 255, one of 1024 bytes holds 0 to 63.
void putFloat4(const Buffer& b, uint32_t reg, std::array<float, 4> v) {
  std::memcpy(static_cast<uint8_t*>(b.mapped) + reg * 16, v.data(), 16);
}

// A pixel-shader fixture and the exact colour it has to produce from the constants the test sets.
struct DrawCase {
  const char* fixture;
  std::array<float, 4> expected;
};

class DrawnPixel : public ::testing::TestWithParam<std::tuple<Variant, DrawCase>> {};

// The pixel shader's colour output over the constants set below: c0 (1, 2, 3, 4), c1 1000 everywhere,
// c2 (0, 9, 9, 0), c3 (5, 9, 9, 0), c4 (10, 20, 30, 40), c5 (0, 0, 0, 2.6), c8..c15 (k, 10k, 100k, 0).
TEST_P(DrawnPixel, ComputesWhatTheMicrocodeMeans) {
  const auto& [variant, drawCase] = GetParam();
  const bool storage = variant == Variant::VulkanBuffers;
  HlslCompiler compiler;
  const std::string heap = "-DKX_DESCRIPTOR_HEAP_SIZE=" + std::to_string(kHeapSize);
  // The vertex shader is the same for all cases, so a differing pixel between two cases of one
  // setting comes from the pixel shader.
  const Compiled vs = compiler.compile(compiler.translate("vs_fullscreen", fixture("vs_fullscreen").bytes), true, variant, {heap});
  const Compiled ps = compiler.compile(compiler.translate(drawCase.fixture, fixture(drawCase.fixture).bytes), false, variant, {heap});
  ASSERT_EQ(vs.glslang.exitCode + vs.validator.exitCode, 0) << vs.glslang.out << vs.validator.out;
  ASSERT_EQ(ps.glslang.exitCode + ps.validator.exitCode, 0) << ps.glslang.out << ps.validator.out;

  ValidatedDevice gpu;
  ASSERT_NE(gpu.device, VK_NULL_HANDLE) << "no software Vulkan device with the validation layer";
  std::array<float, 4> pixel{};
  {
    // No attributes are passed because the positions come from constants. The pipeline is declared
    // before the OnePixel object, so it is destroyed after it, and both are gone before the
    // device.
    const GraphicsPipeline pipeline(gpu.device, vs.spirv, ps.spirv, storage, {}, colourAndMotionPass(gpu.device, VK_FORMAT_R32G32B32A32_SFLOAT));
    ASSERT_EQ(pipeline.result, VK_SUCCESS);
    OnePixel draw(gpu);
    Buffer& vertexConstants = draw.buffer(4096);
    Buffer& prevVertexConstants = draw.buffer(4096);
    Buffer& pixelConstants = draw.buffer(4096);
    Buffer& shared = draw.buffer(1024);
    Buffer& vertexData = draw.buffer(64);
    Buffer& elementTable = draw.buffer(64);
    Buffer& header = draw.buffer(256);
    // A triangle that covers the pixel, from the vertex index.
    putFloat4(vertexConstants, 0, {-1, -1, 0, 1});
    // The corners (-1,-1), (3,-1) and (-1,3) enclose the whole clip square from -1 to 1; its far
    // corner (1,1) lies just on the long edge.
    putFloat4(vertexConstants, 1, {3, -1, 0, 1});
    putFloat4(vertexConstants, 2, {-1, 3, 0, 1});
    putFloat4(shared, 16, {1, 1, 0, 0});  // screen transform: none
    putFloat4(shared, 20, {1, 1, 1, 1});  // colour output scale 0
    putFloat4(pixelConstants, 0, {1, 2, 3, 4});
    putFloat4(pixelConstants, 1, {1000, 1000, 1000, 1000});
    putFloat4(pixelConstants, 2, {0, 9, 9, 0});
    putFloat4(pixelConstants, 3, {5, 9, 9, 0});
    putFloat4(pixelConstants, 4, {10, 20, 30, 40});
    putFloat4(pixelConstants, 5, {0, 0, 0, 2.6f});
    // Each register has its own values, such as (9, 90, 900, 0) for c9, so a wrong index shows in
    // the sum.
    for (uint32_t k = 8; k < 16; ++k) putFloat4(pixelConstants, k, {float(k), 10.0f * k, 100.0f * k, 0});
    // The order is that of the bindings in set 1; swapping two entries would feed the shaders the
    // wrong constants.
    const Buffer* bindings[7] = {&vertexConstants, &prevVertexConstants, &pixelConstants, &shared, &vertexData, &elementTable, &header};
    pixel = draw.draw(pipeline, storage, bindings);
  }
  // Compared without tolerance, which works because the results are small whole numbers that
  // floats hold exactly. The loop cases give (68, 656, 6509, 12), with x from 3 + 40 + 25, and the
  // predicate case gives (22, 131, 1131, 41).
  EXPECT_EQ(pixel, drawCase.expected);
  EXPECT_THAT(gpu.messages, ::testing::IsEmpty());
}

// Loops: 3 x c0 with a step of 0, never c1 (count 0), twice c9 + c11 from the inner loop and c12 + c13 from the
// outer one, whose aL the inner loop gives back; the same in both output forms.
constexpr std::array<float, 4> kLoopSum = {3 + 2 * (9 + 11) + 12 + 13, 6 + 2 * (90 + 110) + 120 + 130,
                                           9 + 2 * (900 + 1100) + 1200 + 1300, 12};
// setp_eq_push: p0 from c2.w == 0 and c3.w == 0; result c2.x + 1 since c3.x is not 0; the predicated add of c4
// runs; maxa of 2.6 gives a0 = 3, so c[8 + a0] is c11.
constexpr std::array<float, 4> kPredicateAddress = {1 + 10 + 11, 1 + 20 + 110, 1 + 30 + 1100, 1 + 40};

// Two settings times three shaders make six tests. Both loop fixtures share one expected colour,
// which holds the two output forms to the same result.
INSTANTIATE_TEST_SUITE_P(Shaders, DrawnPixel,
                         ::testing::Combine(::testing::Values(Variant::VulkanBuffers, Variant::Vulkan),
                                            ::testing::Values(DrawCase{"ps_loop_sum", kLoopSum}, DrawCase{"ps_loop_sum_fallback", kLoopSum},
                                                              DrawCase{"ps_predicate_address", kPredicateAddress})),
                         [](const ::testing::TestParamInfo<std::tuple<Variant, DrawCase>>& info) {
                           // Produces names such as VulkanBuffers_ps_loop_sum. As in settingName,
                           // a further setting would need its own prefix to keep the names unique.
                           return (std::get<0>(info.param) == Variant::VulkanBuffers ? std::string("VulkanBuffers_") : std::string("Vulkan_")) +
                                  std::get<1>(info.param).fixture;
                         });

}  // namespace
}  // namespace shadesmith::test
