/*
 * Checks that error values built by the IncusError factories report the right kind, message text,
 * wrapped cause and carried values. One test walks a table of factory results and compares kind,
 * enumerator position and text. The other two look behind the text, at the underlying cause and at
 * the numbers and identities a caller can branch on. The constants at the top are only read, so
 * the tests do not depend on each other's order.
 */
#include "incus/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace calderix::incus {
namespace {

// Parsed during static initialization and dereferenced unchecked, so the literal has to be a valid
// id. Its upper-case digits are deliberate input: the expected messages hold them in lower case.
const core::WorkspaceId workspace = *core::WorkspaceId::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
// Given in braces and upper case, while the messages must show the plain lower-case form,
// 0b6c7ce2-6a3e-4c19-9a35-1b3e50f1d0aa.
const platform::Uuid operation = *platform::Uuid::parse("{0B6C7CE2-6A3E-4C19-9A35-1B3E50F1D0AA}");
// Messages embed a workspace with its type name and parentheses, not as a bare UUID.
const std::string id_text = "WorkspaceId(6f9619ff-8b86-d011-b42d-00c04fc964ff)";

TEST(IncusError, EveryVariantDisplaysItsFixedText) {
  struct Case {
    IncusError error;
    IncusError::Kind kind;
    std::string text;
  };
  // Row order matters: row i must hold the kind whose enumerator value is i, so Configuration is
  // row 0 and Api is row 2. A kind inserted in the middle needs its row at the same place, or the
  // later rows fail. The transport and probe I/O rows also pin that the cause's own text, such as
  // "connection refused", stays out of the message.
  const Case cases[] = {
      {IncusError::configuration("deadlines must be nonzero"), IncusError::Kind::Configuration,
       "invalid Incus configuration: deadlines must be nonzero"},
      {IncusError::transport(platform::box_message("connection refused")), IncusError::Kind::Transport,
       "Incus transport failed"},
      {IncusError::api(404), IncusError::Kind::Api, "Incus API returned HTTP 404"},
      {IncusError::invalid_response(), IncusError::Kind::InvalidResponse,
       "Incus returned an invalid protocol response"},
      {IncusError::size_limit(), IncusError::Kind::SizeLimit, "Incus response/request exceeds configured size limit"},
      {IncusError::operation_failed(operation, 400), IncusError::Kind::OperationFailed,
       "Incus operation 0b6c7ce2-6a3e-4c19-9a35-1b3e50f1d0aa failed with code 400; inspect its daemon-side logs"},
      {IncusError::operation_timeout(operation), IncusError::Kind::OperationTimeout,
       "Incus operation 0b6c7ce2-6a3e-4c19-9a35-1b3e50f1d0aa exceeded its deadline; inspect/retry the same "
       "workspace identity"},
      {IncusError::not_found(workspace), IncusError::Kind::NotFound, "workspace " + id_text + " not found"},
      {IncusError::ownership_conflict(workspace), IncusError::Kind::OwnershipConflict,
       "workspace " + id_text + " has a conflicting or unowned Incus instance"},
      {IncusError::request_conflict(workspace), IncusError::Kind::RequestConflict,
       "workspace " + id_text + " conflicts with its original provisioning request"},
      {IncusError::deleted(workspace), IncusError::Kind::Deleted,
       "workspace " + id_text + " has irreversible deletion intent"},
      {IncusError::machine_state(workspace, 103), IncusError::Kind::MachineState,
       "workspace " + id_text + " has unsupported machine state 103"},
      {IncusError::network_not_ready(workspace), IncusError::Kind::NetworkNotReady,
       "workspace " + id_text + " has no usable network identity yet"},
      {IncusError::guest_timeout(workspace), IncusError::Kind::GuestTimeout,
       "workspace " + id_text + " guest discovery exceeded its deadline"},
      {IncusError::probe_failed("ssh"), IncusError::Kind::ProbeFailed, "workspace capability probe failed: ssh"},
      {IncusError::probe_timeout("ssh"), IncusError::Kind::ProbeTimeout, "workspace probe exceeded its deadline: ssh"},
      {IncusError::probe_io("host key", platform::box_message("broken pipe")), IncusError::Kind::ProbeIo,
       "workspace probe I/O failed during host key"},
      {IncusError::bootstrap("source"), IncusError::Kind::Bootstrap,
       "workspace bootstrap failed during source; inspect guest initialization logs"},
      {IncusError::unsupported("resource changes; provision a correctly sized VM instead"),
       IncusError::Kind::Unsupported,
       "unsupported Incus spike operation: resource changes; provision a correctly sized VM instead"},
      {IncusError::invalid_workspace(core::CalderixError::invalid_workspace_name("Bad Name")),
       IncusError::Kind::InvalidWorkspace, "invalid workspace request"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The checks below do not stop the loop, so the trace tells which row a failure belongs to.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(static_cast<std::size_t>(c.kind), i) << "variants keep their declaration order";
    EXPECT_EQ(c.error.message(), c.text);
  }
}

TEST(IncusError, OnlyTransportProbeIoAndInvalidWorkspaceHaveACause) {
  const auto transport = IncusError::transport(platform::box_message("connection refused"));
  // A fatal assertion, because the next line dereferences the cause.
  ASSERT_TRUE(transport.cause());
  EXPECT_EQ(transport.cause()->message(), "connection refused");

  const auto io = IncusError::probe_io("host key", platform::box_message("broken pipe"));
  ASSERT_TRUE(io.cause());
  EXPECT_EQ(io.cause()->message(), "broken pipe");

  // Kept in a variable so that the wrapped error can be compared with it twice: by message through
  // the generic cause, and by value through the typed accessor.
  const auto core_error = core::CalderixError::invalid_workspace_name("Bad Name");
  const auto invalid = IncusError::invalid_workspace(core_error);
  ASSERT_TRUE(invalid.cause());
  EXPECT_EQ(invalid.cause()->message(), core_error.message());
  ASSERT_TRUE(invalid.calderix_error());
  EXPECT_EQ(*invalid.calderix_error(), core_error);

  // Kinds built from a status, from nothing or from a workspace id have nothing underneath to
  // report.
  EXPECT_FALSE(IncusError::api(500).cause());
  EXPECT_FALSE(IncusError::size_limit().cause());
  EXPECT_FALSE(IncusError::not_found(workspace).cause());
}

TEST(IncusError, CarriesTheExactStatusForCallersToCompare) {
  const auto conflict = IncusError::api(409);
  EXPECT_TRUE(conflict.is_api(409));
  EXPECT_FALSE(conflict.is_api(404));
  EXPECT_EQ(conflict.status(), 409);
  // The number alone is not enough: an operation that failed with code 409 is not an HTTP 409
  // reply, so is_api must also look at the kind.
  EXPECT_FALSE(IncusError::operation_failed(operation, 409).is_api(409));
  EXPECT_EQ(IncusError::operation_failed(operation, 401).code(), 401);
  // Identities come back as values equal to those passed in, so callers need not parse them out of
  // the message.
  EXPECT_EQ(IncusError::operation_timeout(operation).operation_id(), operation);
  EXPECT_EQ(IncusError::machine_state(workspace, 107).workspace_id(), workspace);
}

}  // namespace
}  // namespace calderix::incus
