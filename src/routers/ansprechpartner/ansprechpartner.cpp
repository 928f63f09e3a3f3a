/*
 * Serves a small directory from JSON text prepared at construction. RegisterAnsprechpartnerRouter
 * builds one route object from defaultPartners and binds its methods to the group; the read
 * handlers then pick a finished string instead of encoding per request. The directory and its
 * encoded texts are const, so concurrent requests can read them without a lock.
 */
#include "routers/ansprechpartner/ansprechpartner.h"

#include <memory>
#include <string>

namespace routers {
namespace {

// The type of value picks the toJson overload: one entry gives an object, a vector gives an array.
template <class T>
std::string encoded(const T& value) {
  std::string out;
  http::JsonWriter writer(out);
  toJson(writer, value);
  return out;
}

// The directory does not change while serving: its answers are encoded once.
std::vector<std::string> eachEncoded(const std::vector<Ansprechpartner>& partners) {
  std::vector<std::string> out;
  for (const Ansprechpartner& a : partners) out.push_back(encoded(a));
  return out;
}

class ansprechpartnerRouter {
 public:
  // Members are initialised in declaration order, so partners must stay declared before the two
  // encoded members: they read it, not list, which has been moved from by then.
  ansprechpartnerRouter(std::vector<Ansprechpartner> list, http::Logger& logger)
      : partners(std::move(list)),
        allEncoded(encoded(partners)),
        oneEncoded(eachEncoded(partners)),
        logger(logger) {}

  http::Error createAnsprechpartner(http::RequestContext& ctx) {
    ctx.sendText("Hello");
    return {};
  }

  http::Error getAllAnsprechpartners(http::RequestContext& ctx) { return ctx.jsonEncoded(allEncoded); }

  http::Error getAnsprechpartner(http::RequestContext& ctx) {
    std::int64_t id = 0;
    if (http::Error e = ctx.paramInt("id", id)) return e;
    if (const Ansprechpartner* found = findPartner(partners, id)) {
      // found points into partners, so its distance from the start is the index of its encoded
      // text: id 2 is the second entry, offset 1, oneEncoded[1].
      return ctx.jsonEncoded(oneEncoded[static_cast<std::size_t>(found - partners.data())]);
    }
    ctx.sendStatus(404);
    return {};
  }

  http::Error updateAnsprechpartner(http::RequestContext& ctx) {
    ctx.sendText("WORLD!");
    return {};
  }

  http::Error deleteAnsprechpartner(http::RequestContext& ctx) {
    ctx.sendText("Deleted");
    return {};
  }

 private:
  const std::vector<Ansprechpartner> partners;
  const std::string allEncoded;
  const std::vector<std::string> oneEncoded;  // by the entries' places in partners
  [[maybe_unused]] http::Logger& logger;  // kept for the handlers; nothing writes through it yet
};

}  // namespace

void toJson(http::JsonWriter& w, const Ansprechpartner& a) {
  w.beginObject();
  w.key("id");
  w.integer(a.Id);
  w.key("firstname");
  w.string(a.Firstname);
  w.key("lastname");
  w.string(a.Lastname);
  w.endObject();
}

void toJson(http::JsonWriter& w, const std::vector<Ansprechpartner>& list) {
  w.beginArray();
  for (const Ansprechpartner& a : list) toJson(w, a);
  w.endArray();
}

std::vector<Ansprechpartner> defaultPartners() {
  return {{1, "Ilvana", "Drosch"}, {2, "Berolf", "Quandtner"}};
}

// Scans in order; the result points into the caller's vector and is valid only while that vector
// is neither changed nor destroyed.
const Ansprechpartner* findPartner(const std::vector<Ansprechpartner>& partners, std::int64_t id) {
  for (const Ansprechpartner& a : partners) {
    if (a.Id == id) return &a;
  }
  return nullptr;
}

void RegisterAnsprechpartnerRouter(http::Group& group, http::Logger& logger) {
  // The route object lives as long as the handlers that are bound to it.
  auto router = std::make_shared<ansprechpartnerRouter>(defaultPartners(), logger);
  // Each handler holds its own copy of the shared pointer, so the route object outlives this
  // function. It keeps only a reference to logger, which must live at least as long.
  auto bind = [router](http::Error (ansprechpartnerRouter::*method)(http::RequestContext&)) {
    return [router, method](http::RequestContext& ctx) { return ((*router).*method)(ctx); };
  };
  group.post("/new", bind(&ansprechpartnerRouter::createAnsprechpartner));
  group.get("/all", bind(&ansprechpartnerRouter::getAllAnsprechpartners));
  group.get("/:id<int>", bind(&ansprechpartnerRouter::getAnsprechpartner));
  group.put("/:id<int>", bind(&ansprechpartnerRouter::updateAnsprechpartner));
  group.del("/:id<int>", bind(&ansprechpartnerRouter::deleteAnsprechpartner));
}

}  // namespace routers
