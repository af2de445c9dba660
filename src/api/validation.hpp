// The checks a creation request passes after it was read and before its
// digest is taken, and the conversions between the wire and domain forms of
// a Project's source. Every failure is the store's invalid-request error
// with one field label; the API answers it "invalid_request", 422.
#pragma once

#include "api/requests.hpp"
#include "core/source.hpp"
#include "service/model/vocabulary.hpp"

namespace calderix::api {

service::Status validate(const ProjectCreate& request);
// On success the request's user keys are canonical, sorted and unique; on
// failure the request is unchanged.
service::Status normalize(WorkspaceCreate& request);
service::Status validate(const DeploymentCreate& request);
service::Status validate(const ManagedServiceCreate& request);

// The wire form of a stored source: the provider has none.
Source source_from_domain(const core::ProjectSource& source);
// The domain form of a requested source, with the provider Generic.
core::ProjectSource source_to_domain(const Source& source);

}  // namespace calderix::api
