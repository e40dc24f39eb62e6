#include "app/station/web/web_source.h"

namespace torv {

WebSource WebSourceFor(Station& station, Clock& /*clock*/, std::string title) {
  WebSource source;
  source.state = [&station] { return station.State(); };
  source.title = std::move(title);
  return source;
}

}  // namespace torv
