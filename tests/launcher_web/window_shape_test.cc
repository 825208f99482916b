// The window shape of string 316 through the host: the URL form over HTTP and the "res:" form
// from the executable's resource bundle.
#include "launcher_web/window_shape.h"

#include <gtest/gtest.h>

#include "support/fake_host.h"
#include "support/fault_server.h"
#include "support/png_writer.h"

namespace launcher {
namespace {

using platform::ShapeRect;
using testing_support::Encode;
using testing_support::FaultServer;
using testing_support::Image;

TEST(WindowShapeTest, UrlAndResourceForms) {
  const std::string shape = Encode({4, 1, 1, PNG_COLOR_TYPE_GRAY, false, {}, {"0110"}});
  const std::string rgb = Encode({4, 1, 8, PNG_COLOR_TYPE_RGB, false, {}, {"0110"}});
  FaultServer server;
  server.Add("/shape.png", FaultServer::Route(FaultServer::Kind::kServe, shape));
  server.Add("/rgb.png", FaultServer::Route(FaultServer::Kind::kServe, rgb));
  server.Add("/gone.png", FaultServer::Route(FaultServer::Kind::kStatus, "not here", 404));
  const std::vector<ShapeRect> kShape = {{1, 0, 2, 1}};
  const std::vector<ShapeRect> kRectangular = {};
  struct Case {
    const char* name;
    std::string shape;
    bool shaped;
    bool set;  // whether the window's shape was touched at all
    std::vector<ShapeRect> rects;
  };
  const Case kCases[] = {
      {"URL", server.Url("/shape.png"), true, true, kShape},
      // Not of the required kind: the region is removed, the window is rectangular.
      {"URL of a 24-bit image", server.Url("/rgb.png"), false, true, kRectangular},
      {"URL answered 404", server.Url("/gone.png"), false, false, {}},
      {"resource", "res://ornalaunch.gresource/PNG/MAIN", true, true, kShape},
      {"resource, scheme in capitals", "RES://ornalaunch.gresource/PNG/MAIN", true, true, kShape},
      {"missing resource", "res://ornalaunch.gresource/PNG/OTHER", false, false, {}},
      {"missing bundle", "res://other.gresource/PNG/MAIN", false, false, {}},
      // Four pieces are not the resource form; as a URL it cannot be fetched.
      {"four pieces", "res://ornalaunch.gresource/MAIN", false, false, {}},
      {"empty", "", false, false, {}},
  };
  for (const Case& c : kCases) {
    testing_support::FakeHost host;
    host.resources["ornalaunch.gresource/PNG/MAIN"] = shape;
    EXPECT_EQ(ApplyWindowShape(c.shape, host), c.shaped) << c.name;
    ASSERT_EQ(host.shapes.size(), c.set ? 1u : 0u) << c.name;
    if (c.set) {
      EXPECT_EQ(host.shapes[0], c.rects) << c.name;
    }
  }
}

}  // namespace
}  // namespace launcher
