// The preview service behind a real Client on the engine emulator: the
// hello offers the forwarder, and the engine's port requests and the
// runner's port reports carry the service's listing.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "runner/client.h"
#include "runner/runner_testing.h"
#include "runnertool/previewops/service.h"

namespace kelvara::runner {
namespace {

// A fixed socket table with one listener on port 3000. The 11 in its entry is also the key in
// Processes, which is how the port gets the name "node".
class OneListener final : public previewops::SocketSource {
 public:
  base::Result<previewops::SocketTable> Read() override {
    return previewops::SocketTable{{{"127.0.0.1", 3000, previewops::kListenState, 11}}, {}};
  }
  std::map<std::uint64_t, previewops::PortProcess> Processes(const base::Context&,
                                                              const std::set<std::uint64_t>&) override {
    // The requested set is ignored, as there is only one process to give.
    return {{11, {"node", std::nullopt}}};
  }
};

// Named only to group the test; the fixture supplies engine_.
class PreviewServiceLink : public EngineEmulatorTest {};

TEST_F(PreviewServiceLink, HelloRequestAndReport) {
  // The socket source and the environment lookup are replaced, so neither the machine's open ports
  // nor its variables can change the listing. The lookup finds nothing for any name.
  auto service = previewops::New({previewops::WithListenAddressForTesting("127.0.0.1"),
                                  previewops::WithLookupEnvForTesting([](std::string_view) { return std::nullopt; }),
                                  previewops::WithSocketSourceForTesting(std::make_shared<OneListener>()),
                                  previewops::WithLoggerForTesting(logging::Logger())});
  // The service must be started before its listing is read, because the forwarder port in that
  // listing goes into the expected text.
  ASSERT_TRUE(service->Start(base::Context::Background()).has_value());
  // The port is taken from the service and not fixed here, so the expected listing is built at run
  // time. With port 4000 it would begin {"forwarder_port":4000.
  const int port = static_cast<int>(service->ListPorts(base::Context::Background())->forwarder_port);
  // As the emulator prints it: keys sorted.
  const std::string listing = R"({"forwarder_port":)" + std::to_string(port) +
                              R"(,"ports":[{"port":3000,"process_name":"node"}],"supported":true})";

  std::vector<DialOption> options{WithPreviewService(service)};
  auto client = Client::Dial(base::Context::Background(), engine_.URL(), "runner", nullptr, std::move(options));
  ASSERT_TRUE(client) << client.error().Text();

  // Waiting for the hello first gives the test the capabilities the client announced while
  // connecting.
  auto hello = engine_.WaitFor("message", "runner/hello");
  ASSERT_TRUE(hello);
  const base::JsonValue* caps = hello->Find("msg")->Find("params")->Find("capabilities");
  ASSERT_NE(caps, nullptr);
  EXPECT_EQ(EngineEmulator::JSON(caps->Find("preview")), R"(["forwarder.v1"])");

  // This report comes without a request: the engine has sent no command yet.
  auto changed = engine_.WaitFor("message", "preview/ports.changed");
  ASSERT_TRUE(changed);
  EXPECT_EQ(EngineEmulator::JSON(changed->Find("msg")->Find("params")), listing);

  // The same listing is now asked for, so report and answer are held to one text.
  engine_.Cmd(R"({"cmd":"request","id":9,"method":"preview/ports.list","params":{}})");
  for (;;) {
    auto m = engine_.WaitFor("message");
    ASSERT_TRUE(m);
    const base::JsonValue* msg = m->Find("msg");
    // Other messages can arrive before the answer, so those with a different id are passed over.
    // If the wait yields nothing, the assertion above ends the test instead of looping on.
    if (EngineEmulator::JSON(msg->Find("id")) != "9") continue;
    EXPECT_EQ(EngineEmulator::JSON(msg->Find("result")), listing);
    break;
  }
  // The client is closed before the service it was given is shut down.
  EXPECT_TRUE((*client)->Close());
  EXPECT_TRUE(service->Shutdown(base::Context::Background()).has_value());
}

}  // namespace
}  // namespace kelvara::runner
