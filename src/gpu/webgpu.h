// The subset of the webgpu.h C API that the GPU tier calls, declared here
// because the implementation's library ships without a header. Layouts are
// those of the Dawn build in bun-webgpu-linux-x64 0.1.7 on x86-64; every size
// and offset the tier relies on is checked below, so a mismatch fails the
// build instead of corrupting a call.
#pragma once

#include <cstddef>
#include <cstdint>

// Each handle points to an incomplete type of its own, so that one kind of
// object cannot be passed where another is expected.
#define TALLYVEX_WGPU_HANDLE(Name) \
  struct Name##Impl;               \
  using Name = Name##Impl*;
// Each use declares a pair: WGPUBuffer is a pointer to the incomplete WGPUBufferImpl, the type
// that Handle<WGPUBufferImpl> names. The macro body ends in a semicolon, so the uses need none.
TALLYVEX_WGPU_HANDLE(WGPUInstance) TALLYVEX_WGPU_HANDLE(WGPUAdapter) TALLYVEX_WGPU_HANDLE(WGPUDevice)
TALLYVEX_WGPU_HANDLE(WGPUQueue) TALLYVEX_WGPU_HANDLE(WGPUBuffer) TALLYVEX_WGPU_HANDLE(WGPUShaderModule)
TALLYVEX_WGPU_HANDLE(WGPUBindGroupLayout) TALLYVEX_WGPU_HANDLE(WGPUPipelineLayout)
TALLYVEX_WGPU_HANDLE(WGPUComputePipeline) TALLYVEX_WGPU_HANDLE(WGPUBindGroup)
TALLYVEX_WGPU_HANDLE(WGPUCommandEncoder) TALLYVEX_WGPU_HANDLE(WGPUComputePassEncoder)
TALLYVEX_WGPU_HANDLE(WGPUCommandBuffer)
#undef TALLYVEX_WGPU_HANDLE

using WGPUBool = std::uint32_t;
using WGPUFlags = std::uint64_t;

// Enumerations, as plain 32-bit values with the constants the tier uses.
// The backend types are numbered from 0 in this order.
using WGPUBackendType = std::uint32_t;
// The values are implicit, so an entry added or moved in the middle renumbers those after it:
// Vulkan is 6 only because six names precede it.
enum : WGPUBackendType {
  WGPUBackendType_Undefined, WGPUBackendType_Null, WGPUBackendType_WebGPU,
  WGPUBackendType_D3D11, WGPUBackendType_D3D12, WGPUBackendType_Metal,
  WGPUBackendType_Vulkan, WGPUBackendType_OpenGL, WGPUBackendType_OpenGLES,
};

using WGPUFeatureLevel = std::uint32_t;
inline constexpr WGPUFeatureLevel WGPUFeatureLevel_Compatibility = 1;
inline constexpr WGPUFeatureLevel WGPUFeatureLevel_Core = 2;

using WGPUCallbackMode = std::uint32_t;
// The callback runs only inside a wait on its future, hence on the waiting thread.
inline constexpr WGPUCallbackMode WGPUCallbackMode_WaitAnyOnly = 1;
// The callback may run at any time and on any thread, so the state its userdata points to needs
// synchronization.
inline constexpr WGPUCallbackMode WGPUCallbackMode_AllowSpontaneous = 3;

// Every *Status enumeration of the API starts with Success = 1.
inline constexpr std::uint32_t WGPU_SUCCESS = 1;
using WGPUWaitStatus = std::uint32_t;
inline constexpr WGPUWaitStatus WGPUWaitStatus_TimedOut = 2;

using WGPUErrorType = std::uint32_t;
inline constexpr WGPUErrorType WGPUErrorType_Validation = 2;
inline constexpr WGPUErrorType WGPUErrorType_OutOfMemory = 3;
inline constexpr WGPUErrorType WGPUErrorType_Internal = 4;

using WGPUDeviceLostReason = std::uint32_t;
// Reported when the device is destroyed on purpose, so a loss callback also runs in an orderly
// teardown.
inline constexpr WGPUDeviceLostReason WGPUDeviceLostReason_Destroyed = 2;
inline constexpr WGPUDeviceLostReason WGPUDeviceLostReason_CallbackCancelled = 3;

using WGPUSType = std::uint32_t;
inline constexpr WGPUSType WGPUSType_ShaderSourceWGSL = 2;

using WGPUBufferBindingType = std::uint32_t;
// The layout must agree with the shader's declarations: "sums" and "counts" are read_write and
// need Storage, while "acct" and "amt" are read and need ReadOnlyStorage.
inline constexpr WGPUBufferBindingType WGPUBufferBindingType_Storage = 3;
inline constexpr WGPUBufferBindingType WGPUBufferBindingType_ReadOnlyStorage = 4;

// Flag sets, one enumeration each, so that flags combine only within their set.
enum : WGPUFlags {
  // Each flag is one bit, combined with |: an upload staging buffer is MapWrite | CopySrc = 0x6
  // and its input buffer Storage | CopyDst = 0x88. Core WebGPU lets MapWrite go only with CopySrc,
  // and MapRead only with CopyDst, which is why data passes through staging buffers.
  WGPUBufferUsage_MapRead = 0x1, WGPUBufferUsage_MapWrite = 0x2, WGPUBufferUsage_CopySrc = 0x4,
  WGPUBufferUsage_CopyDst = 0x8, WGPUBufferUsage_Storage = 0x80,
};
enum : WGPUFlags { WGPUShaderStage_Compute = 0x4 };
enum : WGPUFlags { WGPUMapMode_Read = 0x1, WGPUMapMode_Write = 0x2 };

// As a string view's length, this makes the API read up to the terminating null, so it must not be
// paired with text that lacks one.
inline constexpr std::size_t WGPU_STRLEN = SIZE_MAX;
// As a binding's size, this means everything from the offset to the end of the buffer. The shader
// would then see that whole stretch through arrayLength, any padding or unused rows included.
inline constexpr std::uint64_t WGPU_WHOLE_SIZE = UINT64_MAX;

// A view that owns nothing: the characters must outlive the call that reads them. Text handed to a
// callback has to be copied if it is needed after the callback returns.
struct WGPUStringView {
  const char* data;
  std::size_t length;
};

// The header of an extension struct. The receiver sees only a pointer to this header and learns
// from sType which struct it really has, so the header must be that struct's first member.
struct WGPUChainedStruct {
  const WGPUChainedStruct* next;
  WGPUSType sType;
};

struct WGPUFuture {
  std::uint64_t id;
};

struct WGPUFutureWaitInfo {
  WGPUFuture future;
  // Set by the wait call for a future that has finished. Four bytes of padding follow, giving the
  // 16-byte stride at which the API walks an array of these.
  WGPUBool completed;
};

struct WGPUInstanceCapabilities {
  WGPUChainedStruct* nextInChain;
  // A wait with a nonzero timeout needs this enabled when the instance is created; a bounded wait
  // such as MAP_TIMEOUT_NS depends on it.
  WGPUBool timedWaitAnyEnable;
  std::size_t timedWaitAnyMaxCount;
};

struct WGPUInstanceDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUInstanceCapabilities features;
};

struct WGPURequestAdapterOptions {
  const WGPUChainedStruct* nextInChain;
  WGPUFeatureLevel featureLevel;
  std::uint32_t powerPreference;
  WGPUBool forceFallbackAdapter;
  WGPUBackendType backendType;
  void* compatibleSurface;
};

using WGPURequestAdapterCallback = void (*)(std::uint32_t status, WGPUAdapter adapter, WGPUStringView message,
                                            void* userdata1, void* userdata2);
using WGPURequestDeviceCallback = void (*)(std::uint32_t status, WGPUDevice device, WGPUStringView message,
                                           void* userdata1, void* userdata2);
using WGPUBufferMapCallback = void (*)(std::uint32_t status, WGPUStringView message, void* userdata1,
                                       void* userdata2);
using WGPUQueueWorkDoneCallback = void (*)(std::uint32_t status, WGPUStringView message, void* userdata1,
                                           void* userdata2);
using WGPUDeviceLostCallback = void (*)(const WGPUDevice* device, WGPUDeviceLostReason reason,
                                        WGPUStringView message, void* userdata1, void* userdata2);
using WGPUUncapturedErrorCallback = void (*)(const WGPUDevice* device, WGPUErrorType type, WGPUStringView message,
                                             void* userdata1, void* userdata2);

// The callback-info structs that carry a mode share one layout.
template <class Callback>
struct WGPUModeCallbackInfo {
  const WGPUChainedStruct* nextInChain;
  WGPUCallbackMode mode;
  Callback callback;
  // Both pointers come back to the callback unchanged, so what they point to must live until the
  // callback has run.
  void* userdata1;
  void* userdata2;
};
using WGPURequestAdapterCallbackInfo = WGPUModeCallbackInfo<WGPURequestAdapterCallback>;
using WGPURequestDeviceCallbackInfo = WGPUModeCallbackInfo<WGPURequestDeviceCallback>;
using WGPUBufferMapCallbackInfo = WGPUModeCallbackInfo<WGPUBufferMapCallback>;
using WGPUQueueWorkDoneCallbackInfo = WGPUModeCallbackInfo<WGPUQueueWorkDoneCallback>;
using WGPUDeviceLostCallbackInfo = WGPUModeCallbackInfo<WGPUDeviceLostCallback>;

// It has no mode field, so the callback lies at offset 8 instead of 16 and WGPUModeCallbackInfo
// cannot serve here. The callback can run many times in a device's life.
struct WGPUUncapturedErrorCallbackInfo {
  const WGPUChainedStruct* nextInChain;
  WGPUUncapturedErrorCallback callback;
  void* userdata1;
  void* userdata2;
};

// The library allocates the four strings when it fills the struct, and they are released through
// its own free-members call.
struct WGPUAdapterInfo {
  WGPUChainedStruct* nextInChain;
  WGPUStringView vendor;
  WGPUStringView architecture;
  WGPUStringView device;
  WGPUStringView description;
  WGPUBackendType backendType;
  std::uint32_t adapterType;
  std::uint32_t vendorID;
  std::uint32_t deviceID;
  std::uint32_t subgroupMinSize;
  std::uint32_t subgroupMaxSize;
};

// Field order is the layout: the 14 32-bit limits after the pointer fill bytes 8 to 63, which puts
// the first 64-bit limit at 64. Fields the tier has no use for must stay, or the later ones shift.
struct WGPULimits {
  WGPUChainedStruct* nextInChain;
  std::uint32_t maxTextureDimension1D;
  std::uint32_t maxTextureDimension2D;
  std::uint32_t maxTextureDimension3D;
  std::uint32_t maxTextureArrayLayers;
  std::uint32_t maxBindGroups;
  std::uint32_t maxBindGroupsPlusVertexBuffers;
  std::uint32_t maxBindingsPerBindGroup;
  std::uint32_t maxDynamicUniformBuffersPerPipelineLayout;
  std::uint32_t maxDynamicStorageBuffersPerPipelineLayout;
  std::uint32_t maxSampledTexturesPerShaderStage;
  std::uint32_t maxSamplersPerShaderStage;
  std::uint32_t maxStorageBuffersPerShaderStage;
  std::uint32_t maxStorageTexturesPerShaderStage;
  std::uint32_t maxUniformBuffersPerShaderStage;
  std::uint64_t maxUniformBufferBindingSize;
  // Caps the slots in one account range, since "sums" takes 16 bytes per slot: a limit of 128 MiB
  // holds 8388608 slots, which is a shift of 23.
  std::uint64_t maxStorageBufferBindingSize;
  std::uint32_t minUniformBufferOffsetAlignment;
  // Here a smaller value is the better one, unlike the max limits. Binding offsets must be
  // multiples of it: 256 bytes means that segments of 4-byte column values start at multiples of
  // 64 rows.
  std::uint32_t minStorageBufferOffsetAlignment;
  std::uint32_t maxVertexBuffers;
  // Separate from the binding limit, so a buffer may be larger than one binding can cover. Four
  // bytes of padding precede it, as the field before ends at 92.
  std::uint64_t maxBufferSize;
  std::uint32_t maxVertexAttributes;
  std::uint32_t maxVertexBufferArrayStride;
  std::uint32_t maxInterStageShaderVariables;
  std::uint32_t maxColorAttachments;
  std::uint32_t maxColorAttachmentBytesPerSample;
  std::uint32_t maxComputeWorkgroupStorageSize;
  // The shader's workgroup of 256 x 1 x 1 needs at least 256 both here and in
  // maxComputeWorkgroupSizeX.
  std::uint32_t maxComputeInvocationsPerWorkgroup;
  std::uint32_t maxComputeWorkgroupSizeX;
  std::uint32_t maxComputeWorkgroupSizeY;
  std::uint32_t maxComputeWorkgroupSizeZ;
  // The shader's row stride of 16776960 is 65535 * 256, so row 16776960 is the invocation with
  // gid.x = 0 and gid.y = 1. A full dispatch row needs this limit to be at least 65535.
  std::uint32_t maxComputeWorkgroupsPerDimension;
  std::uint32_t maxImmediateSize;
};

// Every descriptor opens with the same two fields, the extension chain and
// the label, written on one line so that each struct's own fields stand out.
// The descriptors that carry a label alone share one layout.
struct WGPULabelDescriptor {
  const WGPUChainedStruct* nextInChain; WGPUStringView label;
};
using WGPUQueueDescriptor = WGPULabelDescriptor;

struct WGPUDeviceDescriptor {
  const WGPUChainedStruct* nextInChain; WGPUStringView label;
  std::size_t requiredFeatureCount;
  const std::uint32_t* requiredFeatures;
  // Null requests the default limits, even on an adapter that supports more; larger buffers or
  // bindings must be asked for here.
  const WGPULimits* requiredLimits;
  WGPUQueueDescriptor defaultQueue;
  WGPUDeviceLostCallbackInfo deviceLostCallbackInfo;
  WGPUUncapturedErrorCallbackInfo uncapturedErrorCallbackInfo;
};

struct WGPUBufferDescriptor {
  const WGPUChainedStruct* nextInChain; WGPUStringView label;
  WGPUFlags usage;
  std::uint64_t size;
  // Nonzero hands the buffer over already mapped, so the host can fill it without an asynchronous
  // map. It must be unmapped before the device uses it, and its size must be a multiple of 4.
  WGPUBool mappedAtCreation;
};

// WGSL text reaches the API through the chain: the nextInChain of a shader module descriptor
// points to this struct's chain, whose sType is WGPUSType_ShaderSourceWGSL.
struct WGPUShaderSourceWGSL {
  WGPUChainedStruct chain;
  WGPUStringView code;
};

using WGPUShaderModuleDescriptor = WGPULabelDescriptor;

struct WGPUBufferBindingLayout {
  const WGPUChainedStruct* nextInChain;
  WGPUBufferBindingType type;
  WGPUBool hasDynamicOffset;
  std::uint64_t minBindingSize;
};

// Sampler, texture and storage-texture members of a layout entry; all zero
// means "not used".
struct WGPUUnusedBindingLayout16 {
  const WGPUChainedStruct* nextInChain;
  std::uint32_t type;
};
struct WGPUUnusedBindingLayout24 {
  const WGPUChainedStruct* nextInChain;
  std::uint32_t a;
  std::uint32_t b;
  std::uint32_t c;
};

struct WGPUBindGroupLayoutEntry {
  const WGPUChainedStruct* nextInChain;
  // The number in the shader's @binding attribute, 0 to 3 for GROUPBY_WGSL; it is this number, not
  // the place in the array, that pairs an entry with its variable.
  std::uint32_t binding;
  WGPUFlags visibility;
  std::uint32_t bindingArraySize;
  WGPUBufferBindingLayout buffer;
  WGPUUnusedBindingLayout16 sampler;
  WGPUUnusedBindingLayout24 texture;
  WGPUUnusedBindingLayout24 storageTexture;
};

struct WGPUBindGroupLayoutDescriptor {
  const WGPUChainedStruct* nextInChain; WGPUStringView label;
  std::size_t entryCount;
  const WGPUBindGroupLayoutEntry* entries;
};

struct WGPUPipelineLayoutDescriptor {
  const WGPUChainedStruct* nextInChain; WGPUStringView label;
  std::size_t bindGroupLayoutCount;
  // The index in this array is the shader's @group number; GROUPBY_WGSL uses group 0 alone.
  const WGPUBindGroupLayout* bindGroupLayouts;
  std::uint32_t immediateSize;
};

struct WGPUComputeState {
  const WGPUChainedStruct* nextInChain;
  WGPUShaderModule module;
  // Names the shader function to run, "main" in GROUPBY_WGSL.
  WGPUStringView entryPoint;
  std::size_t constantCount;
  const void* constants;
};

struct WGPUComputePipelineDescriptor {
  const WGPUChainedStruct* nextInChain; WGPUStringView label;
  WGPUPipelineLayout layout;
  WGPUComputeState compute;
};

// One entry binds one resource: with buffer set, sampler and textureView stay null.
struct WGPUBindGroupEntry {
  const WGPUChainedStruct* nextInChain;
  std::uint32_t binding;
  WGPUBuffer buffer;
  std::uint64_t offset;
  // In bytes, and the shader takes its bounds from it. A segment of 1000 rows starting at row 64
  // has offset 256 and size 4000; its 4 workgroups make 1024 invocations, and the last 24 return
  // because i reaches arrayLength. For "counts" the size must be 8 bytes per slot, since half its
  // length is the slot count.
  std::uint64_t size;
  void* sampler;
  void* textureView;
};

struct WGPUBindGroupDescriptor {
  const WGPUChainedStruct* nextInChain; WGPUStringView label;
  WGPUBindGroupLayout layout;
  std::size_t entryCount;
  const WGPUBindGroupEntry* entries;
};

using WGPUCommandEncoderDescriptor = WGPULabelDescriptor;

struct WGPUComputePassDescriptor {
  const WGPUChainedStruct* nextInChain; WGPUStringView label;
  // Null when the pass records no timestamps.
  const void* timestampWrites;
};

using WGPUCommandBufferDescriptor = WGPULabelDescriptor;

static_assert(sizeof(WGPUStringView) == 16);
static_assert(sizeof(WGPUFutureWaitInfo) == 16);
static_assert(sizeof(WGPUInstanceDescriptor) == 32);
// Several neighbours here are 32 bits wide, so swapping two would leave the size unchanged; only
// the offset check notices that backendType moved.
static_assert(sizeof(WGPURequestAdapterOptions) == 32 && offsetof(WGPURequestAdapterOptions, backendType) == 20);
// One instantiation stands for all: the others differ only in the callback's pointer type, which
// has the same size.
static_assert(sizeof(WGPURequestAdapterCallbackInfo) == 40 && offsetof(WGPURequestAdapterCallbackInfo, callback) == 16);
static_assert(sizeof(WGPUUncapturedErrorCallbackInfo) == 32);
static_assert(sizeof(WGPUAdapterInfo) == 96 && offsetof(WGPUAdapterInfo, backendType) == 72);
// The size catches an added or dropped limit, and the offsets below pin the limits that decide
// buffer, binding and dispatch sizes.
static_assert(sizeof(WGPULimits) == 152);
static_assert(offsetof(WGPULimits, maxUniformBufferBindingSize) == 64);
static_assert(offsetof(WGPULimits, maxStorageBufferBindingSize) == 72);
static_assert(offsetof(WGPULimits, maxBufferSize) == 96);
static_assert(offsetof(WGPULimits, maxComputeWorkgroupsPerDimension) == 144);
static_assert(sizeof(WGPUDeviceDescriptor) == 144);
static_assert(offsetof(WGPUDeviceDescriptor, requiredLimits) == 40);
static_assert(offsetof(WGPUDeviceDescriptor, deviceLostCallbackInfo) == 72);
static_assert(offsetof(WGPUDeviceDescriptor, uncapturedErrorCallbackInfo) == 112);
static_assert(sizeof(WGPUBufferDescriptor) == 48 && offsetof(WGPUBufferDescriptor, mappedAtCreation) == 40);
static_assert(sizeof(WGPUShaderSourceWGSL) == 32);
// The API steps through entry arrays by this size, so a wrong one would garble every entry after
// the first. It is 32 bytes of header plus 24 + 16 + 24 + 24 for the four member layouts.
static_assert(sizeof(WGPUBindGroupLayoutEntry) == 120);
static_assert(offsetof(WGPUBindGroupLayoutEntry, bindingArraySize) == 24);
static_assert(offsetof(WGPUBindGroupLayoutEntry, buffer) == 32);
static_assert(sizeof(WGPUBindGroupEntry) == 56);
static_assert(sizeof(WGPUBindGroupDescriptor) == 48);
static_assert(sizeof(WGPUBindGroupLayoutDescriptor) == 40);
static_assert(sizeof(WGPUPipelineLayoutDescriptor) == 48);
static_assert(sizeof(WGPUComputePipelineDescriptor) == 80);
static_assert(sizeof(WGPUComputePassDescriptor) == 32);
