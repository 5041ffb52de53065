// The configuration page at "/config": one form field per registered option, and the
// submitted form applied through the options' setters.
#include <string>
#include <string_view>
#include <vector>

#include "qdrmhttp/config/ConfigurationForm.h"
#include "qdrmhttp/server/Query.h"
#include "qdrmhttp/server/SocketConnectionInterface.h"
#include "qdrmhttp/server/StandardResponses.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/TextEscapes.h"

namespace qdrm::http {

namespace http = boost::beast::http;

namespace {

using Options = std::list<ConfigurationPageOption>;

// Every text the page shows comes from an option or a setter and may hold markup.
void Append(std::string& page, std::string_view text) { page += EscapeMarkup(text); }

// An option without help yields no element at all. A checkbox gets an extra class for its margin,
// since its help stands after the field instead of between label and input.
std::string HelpBlock(const ConfigurationPageOption& option) {
    if (option.m_help.empty()) return {};
    std::string block = option.m_type == ConfigurationPageOptionType::Checkbox
                            ? "<div class=\"input-field-help checkbox-help-margin\""
                            : "<div class=\"input-field-help\"";
    block += ">";
    Append(block, option.m_help);
    block += "</div>";
    return block;
}

// A bound of -1 means that there is none, so -1 itself cannot serve as a limit. With a minimum of
// 0 and a maximum of -1 the result is min="0" alone, with a leading blank.
std::string NumberBounds(const ConfigurationPageOption& option) {
    std::string bounds;
    if (option.m_min != -1) bounds += " min=\"" + std::to_string(option.m_min) + "\"";
    if (option.m_max != -1) bounds += " max=\"" + std::to_string(option.m_max) + "\"";
    return bounds;
}

// Adds the markup of one option to the form. Text, multi-line and number options share one layout
// and differ in the element and in what closes it after the value; a checkbox has a layout of its
// own, and an option of another type adds nothing.
void AppendField(std::string& form, const ConfigurationPageOption& option) {
    const std::string help = HelpBlock(option);
    // Escaped once here because the key goes into the "for", "id" and "name" attributes. The
    // browser undoes the escaping and submits the plain key, which ReadConfigurationForm compares
    // with m_key.
    const std::string key = EscapeMarkup(option.m_key);
    // An input field with its label and help; `element` opens it up to its value.
    auto field = [&](const std::string& element, const char* end) {
        form += "<div class=\"input-field\"><label for=\"" + key + "\">";
        Append(form, option.m_title);
        form += "</label>" + help + element;
        // The getter runs while the page is built, so the field shows the current value. Escaping
        // keeps a quote from ending the attribute and a "</textarea>" from ending the text area.
        Append(form, option.m_getter());
        form += end;
        form += "<div class=\"underline\"></div></div>\n";
    };
    const std::string names = "id=\"" + key + "\" name=\"" + key + "\"";
    switch (option.m_type) {
        case ConfigurationPageOptionType::Text: field("<input type=\"text\" " + names + " value=\"", "\">"); break;
        case ConfigurationPageOptionType::MultiLineText: field("<textarea " + names + ">", "</textarea>"); break;
        case ConfigurationPageOptionType::Number:
            field("<input type=\"number\" " + NumberBounds(option) + " " + names + " value=\"", "\">");
            break;
        case ConfigurationPageOptionType::Checkbox:
            // The input has no value attribute, so a ticked box is submitted as "on" and an
            // unticked one is left out; ReadConfigurationForm turns these into "1" and "0".
            form += "<div class=\"checkbox-field\"><label for=\"" + key + "\"><input type=\"checkbox\" " + names;
            if (option.m_getter() == "1") form += " checked";
            form += "><div class=\"checkbox-custom\"></div>";
            Append(form, option.m_title);
            form += "</label></div>" + help + "\n";
            break;
        default: break;
    }
}

// Takes over the finished body and forbids storing it, so going back to the options fetches their
// present values and not an old copy.
Response Page(const Request& request, Status status, std::string&& body) {
    Response response = CreateStandardHeader(request, status);
    response.body() = std::move(body);
    response.set(http::field::cache_control, "no-cache, no-store");
    response.set(http::field::content_type, "text/html");
    return response;
}

}  // namespace

bool SocketConnectionInterface::OnInternalHttpApiRequest_config(Response& response, const Query& query) {
    switch (query.m_request->method()) {
        case http::verb::get: return OnInternalHttpApiRequest_GET_config(response, query);
        case http::verb::post: return OnInternalHttpApiRequest_POST_config(response, query);
        // The response is left untouched for other methods.
        default: return false;
    }
}

bool SocketConnectionInterface::OnInternalHttpApiRequest_GET_config(Response& response, const Query& query) {
    // A copy of the list, so the loop below does not walk the shared one.
    const Options options = ConfigurationPage::m_options;
    // The form always goes to this machine over plain HTTP.
    std::string form = "<form action=\"http://localhost:" + std::to_string(lib::Settings::m_apiPort) +
                       "/config\" method=\"post\">";
    for (const ConfigurationPageOption& option : options) AppendField(form, option);
    form += "<button class=\"submit-btn\" type=\"submit\">Submit</button>\n</form>\n";
    response = Page(*query.m_request, Status::ok,
                    GetHtmlHeader() + "<div class=\"container\">\n" + form + "</div>\n" + GetHtmlFooter());
    return true;
}

bool SocketConnectionInterface::OnInternalHttpApiRequest_POST_config(Response& response, const Query& query) {
    // The options include the server's certificate and key.
    if (!MayManageSecurity(response, *query.m_request)) return true;
    // The values read from the form point into this copy, so it has to live until the loop is
    // done.
    const Options options = ConfigurationPage::m_options;
    std::string errors;
    for (const auto& [option, value] : ReadConfigurationForm(query.m_request->body(), options)) {
        // The setter takes effect at once and returns an empty text on success, otherwise the
        // reason. A failure neither stops the loop nor undoes earlier values: if the second of
        // three values is refused, the first and third still reach their setters and the page
        // lists one error.
        const std::string error = option->m_setter(value);
        if (error.empty()) continue;
        errors += "<li style=\"margin-bottom: 1rem; text-align:justify;\"><span style=\"color:#ec352f\">Could not "
                  "set value for ";
        Append(errors, option->m_title);
        errors += "</span><br><span>";
        Append(errors, error);
        errors += "</span></li>\n";
    }

    std::string page = GetHtmlHeader();
    if (errors.empty()) {
        page += "<h4>Configuration Saved</h4>\n<a href=\"/config\">Back to options</a>\n" + GetHtmlFooter();
        response = Page(*query.m_request, Status::accepted, std::move(page));
    } else {
        page += "<h4>Error Saving Configuration</h4>\n<ul>\n" + errors + "</ul>\n<a href=\"/config\">Back to options</a>\n" +
                GetHtmlFooter();
        // This status means that at least one value was refused, not that nothing was changed.
        response = Page(*query.m_request, Status::bad_request, std::move(page));
    }
    return true;
}

}  // namespace qdrm::http
