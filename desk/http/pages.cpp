/*
 * Builds the customer's pages as complete HTML strings, with no state kept between calls. The
 * three page functions each assemble a body and pass it to frame, which wraps it in the shared
 * head, style sheets and logo. frame inserts that body as finished markup, so text from outside
 * must go through htmlText before it gets there. The two pages that show an ID use shownID, which
 * writes it once grouped for the eye and once spelled out for a screen reader.
 */
#include "pages.h"

#include "html_text.h"

namespace zq::desk {

std::string groupID(std::string_view id) {
  std::string out;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Counting what is left, not what is done, keeps the short group in front: for 1234567 a blank
    // falls where 6 and 3 digits remain, giving "1 234 567". The test on i avoids a leading blank
    // when the length is a multiple of three.
    if (i > 0 && (id.size() - i) % 3 == 0) out += ' ';
    out += id[i];
  }
  return out;
}

namespace {

// Digit by digit with a pause between groups, for screen readers.
std::string spokenID(std::string_view id) {
  std::string out;
  for (char c : groupID(id)) {
    if (c == ' ') {
      out += ", ";
    } else {
      // The blank is skipped at the start and after a group's ", ", which already ends in one:
      // 123456 becomes "1 2 3, 4 5 6".
      if (!out.empty() && out.back() != ' ') out += ' ';
      out += c;
    }
  }
  return out;
}

// The title is plain text and is escaped here; the body is markup and goes in unchanged.
std::string frame(std::string_view title, std::string_view body) {
  std::string page = R"(<!doctype html>
<html lang="nl">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>)";
  page += htmlText(title);
  page += R"( · Zelquist support</title>
<link rel="icon" type="image/svg+xml" href="/support/static/logo.svg">
<link rel="stylesheet" href="/support/static/look.css">
<link rel="stylesheet" href="/support/static/desk.css">
</head>
<body>
<main class="wrap">
  <div class="logo">
    <img class="light" src="/support/static/logo.svg" alt="Zelquist">
    <img class="dark" src="/support/static/logo-white.svg" alt="Zelquist">
  </div>
)";
  page += body;
  page += "</main>\n</body>\n</html>\n";
  return page;
}

// The ID goes into the markup unescaped, so callers must pass one that has already been checked.
// The grouped form is hidden from screen readers and the spoken form takes its place, so the
// number is not read twice.
std::string shownID(std::string_view id) {
  return R"(<dl class="facts"><dt class="label">Uw RustDesk-ID</dt><dd><div class="id" aria-hidden="true">)" +
         groupID(id) + R"(</div><span class="sr">)" + spokenID(id) + "</span></dd></dl>\n";
}

}  // namespace

std::string supportPage(std::string_view id, std::string_view customer, std::string_view problem) {
  std::string body = R"(  <section id="meekijken">
    <h1>Hulp op afstand</h1>
)";
  if (!id.empty()) {
    body += R"(    <p class="lead">Klopt dit ID met wat RustDesk op uw scherm laat zien? Vul dan uw naam of ticketnummer in, dan ziet de helpdesk uw verzoek meteen.</p>
    <div class="card">
      )" + shownID(id);
  } else {
    body += R"(    <p class="lead">Vul het ID in dat RustDesk op uw scherm laat zien, en uw naam of ticketnummer. Dan ziet de helpdesk uw verzoek meteen.</p>
    <div class="card">
)";
  }
  body += R"(      <form method="post" action="/support">
)";
  if (!problem.empty()) {
    body += R"(        <p class="err" id="probleem" role="alert">)" + htmlText(problem) + "</p>\n";
  }
  // Ties the input fields to the error line by its element id. Without a problem that element is
  // not written, so the attribute is left out too.
  const std::string described = problem.empty() ? "" : R"( aria-describedby="probleem")";
  // A known ID travels on as a hidden field, so the form posts the same field name whether the
  // customer typed the ID or arrived with it.
  if (!id.empty()) {
    body += R"(        <input type="hidden" name="rustdesk_id" value=")" + htmlText(id) + "\">\n";
  } else {
    body += R"(        <label class="field" for="rustdesk_id">Uw RustDesk-ID</label>
        <input class="input digits" id="rustdesk_id" name="rustdesk_id" inputmode="numeric" autocomplete="off" required maxlength="13")" +
            described + ">\n";
  }
  body += R"(        <label class="field" for="klant">Uw naam of ticketnummer</label>
        <input class="input" id="klant" name="klant" autocomplete="name" required maxlength="80" value=")" +
          htmlText(customer) + "\"" + described + R"(>
        <div class="action"><button class="btn" type="submit">Verzoek versturen</button></div>
      </form>
    </div>
    <div class="notice">Wij kunnen pas meekijken als u in RustDesk op <b>Toestaan</b> klikt. Wij vragen nooit om een wachtwoord.</div>
  </section>
)";
  return frame("Hulp op afstand", body);
}

std::string requestOpenedPage(std::string_view code, std::string_view id) {
  std::string body = R"(  <section>
    <h1>Uw verzoek is binnen</h1>
    <p class="lead">De helpdesk ziet uw verzoek en neemt zo contact met u op. Houd RustDesk open.</p>
    <div class="card">
      )" + shownID(id) +
                     R"(      <p class="hint">Uw verzoeknummer: <b class="code">)" + htmlText(code) + R"(</b>. Noem het als u de helpdesk belt.</p>
    </div>
    <div class="notice">Wij kunnen pas meekijken als u in RustDesk op <b>Toestaan</b> klikt. Wij vragen nooit om een wachtwoord.</div>
  </section>
)";
  return frame("Verzoek ontvangen", body);
}

std::string messagePage(std::string_view title, std::string_view text) {
  return frame(title, "  <section>\n    <h1>" + htmlText(title) + "</h1>\n    <p class=\"lead\">" +
                          htmlText(text) + "</p>\n  </section>\n");
}

}  // namespace zq::desk
