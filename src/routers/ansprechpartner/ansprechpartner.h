// The contact-person routes under "/v1/ansprechpartner", answered from a fixed
// in-memory directory of two entries. Thin handlers on one route object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/app.h"
#include "http/json.h"
#include "http/logger.h"

namespace routers {

// The route record: id, first name, last name. The routes' own three fields, not
// the persisted 16-field model::Ansprechpartner; the two never meet.
struct Ansprechpartner {
  std::int64_t Id = 0;
  std::string Firstname;
  std::string Lastname;
};

void toJson(http::JsonWriter& w, const Ansprechpartner& a);
void toJson(http::JsonWriter& w, const std::vector<Ansprechpartner>& list);

// The fixed directory.
std::vector<Ansprechpartner> defaultPartners();
// The first entry with that id, or nullptr.
const Ansprechpartner* findPartner(const std::vector<Ansprechpartner>& partners, std::int64_t id);

// Registers POST /new, GET /all, GET /:id<int>, PUT /:id<int> and DELETE /:id<int>.
void RegisterAnsprechpartnerRouter(http::Group& group, http::Logger& logger);

}  // namespace routers
