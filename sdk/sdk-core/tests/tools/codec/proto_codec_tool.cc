// kavro_proto_codec_tool: converts one api.v1 message between protobuf JSON
// and its binary encoding, through this build's generated code, so that tests
// in another language can compare both directions byte for byte.
//
//   kavro_proto_codec_tool encode <Message>   JSON on stdin -> binary on stdout
//   kavro_proto_codec_tool decode <Message>   binary on stdin -> JSON on stdout
//
// <Message> is a name in package api.v1, e.g. ServiceMessage. Decoding a
// RuntimeMessage goes through decode_runtime_message, the worker's own decoder;
// other messages get the same wire check before protobuf parses them.
// Exit status: 0 done, 1 the input was refused (reason on stderr), 2 usage.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "api/v1/component.pb.h"
#include "api/v1/coordinator.pb.h"
#include "api/v1/engine.pb.h"
#include "api/v1/execution_engine.pb.h"
#include "api/v1/runtime_registry.pb.h"
#include "api/v1/runtime_service.pb.h"
#include "client/wire_check.h"

namespace {

namespace pb = google::protobuf;

// One message of each generated file, so that the linker keeps every file's
// descriptors in the binary and the pool can find all of them by name.
const pb::Descriptor* const kLinked[] = {
    api::v1::ComponentInfo::descriptor(),       api::v1::RuntimeMessage::descriptor(),
    api::v1::Record::descriptor(),              api::v1::EventStreamMessage::descriptor(),
    api::v1::ToolDefinitionData::descriptor(),  api::v1::RuntimeServiceRequest::descriptor(),
};

int usage() {
  std::cerr << "usage: kavro_proto_codec_tool encode|decode <api.v1 message name>\n";
  return 2;
}

std::string read_stdin() {
  std::freopen(nullptr, "rb", stdin);
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  (void)kLinked;
  if (argc != 3) return usage();
  std::string mode = argv[1];
  std::string name = std::string("api.v1.") + argv[2];
  const pb::Descriptor* type = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  if (type == nullptr) {
    std::cerr << "unknown message " << name << "\n";
    return 2;
  }
  std::unique_ptr<pb::Message> msg(pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
  std::string input = read_stdin();

  if (mode == "encode") {
    auto status = pb::util::JsonStringToMessage(input, msg.get());
    if (!status.ok()) {
      std::cerr << status.ToString() << "\n";
      return 1;
    }
    std::string out;
    msg->SerializeToString(&out);
    std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
    return 0;
  }
  if (mode == "decode") {
    if (type == api::v1::RuntimeMessage::descriptor()) {
      auto decoded = kavro::client::decode_runtime_message(input);
      if (!decoded) {
        std::cerr << decoded.error().to_string() << "\n";
        return 1;
      }
      msg->CopyFrom(*decoded);
    } else {
      if (auto ok = kavro::client::check_wire_format(input, *type); !ok) {
        std::cerr << ok.error().to_string() << "\n";
        return 1;
      }
      if (!msg->ParseFromString(input)) {
        std::cerr << "malformed protobuf encoding\n";
        return 1;
      }
    }
    pb::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    std::string out;
    auto status = pb::util::MessageToJsonString(*msg, &out, options);
    if (!status.ok()) {
      std::cerr << status.ToString() << "\n";
      return 1;
    }
    std::cout << out;
    return 0;
  }
  return usage();
}
