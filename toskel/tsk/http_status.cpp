/*
 * Turns a numeric HTTP status code into its reason phrase and description, each held with its
 * length. The constructor copies a constant table row by row through add into the container that
 * HTTP_Status_t itself is, and get later looks codes up there. Each entry is a heap object the
 * table owns: add frees the one it replaces, the destructor frees the rest. A code without an
 * entry gets one shared fallback, so get never returns null. No lock is taken here, so an add must
 * not overlap a get or another add on the same object.
 */
#include "tsk/http_status.h"

#include <cstring>

namespace Tessaro {

namespace {

// One row of the built-in table. It holds only a number and pointers to literals, so the whole
// array is set up before any constructor runs, and an HTTP_Status_t that is itself a global can be
// filled from it whatever the order in which globals are built.
struct StatusRow {
  // The key of the entry. Codes differ from row to row; were one repeated, the later row would
  // win, since add replaces.
  int32_t code;
  // Must not be null, because its length is measured when the entry is made.
  const char* reason;
  // May be empty, as it is for 417, which gives an entry whose description length is 0; null is
  // not allowed here either.
  const char* description;
};

// Rows stand in ascending order for the reader only: lookup goes through the container, so a new
// row works at any place. Not every number has one; 425 and 427, for example, are absent and get
// the fallback. The texts are literals and live as long as the program, so pointers to them stay
// good after any entry is freed.
const StatusRow kStatusRows[] = {
    {100, "Continue", "The server has received the request headers, and the client should proceed to send the request body"},
    {101, "WebSocket Protocol Handshake", "WebSocket Protocol Handshake"},
    {102, "Processing", "As a WebDAV request may contain many sub - requests involving file operations, it may take a long time to complete the request."},
    {200, "OK", "The request is OK (this is the standard response for successful HTTP requests)"},
    {201, "Created", "The request has been fulfilled, and a new resource is created"},
    {202, "Accepted", "The request has been accepted for processing, but the processing has not been completed"},
    {203, "Non-Authoritative Information", "The server successfully processed the request, but is returning information that may be from another source."},
    {204, "No Content", "The request has been successfully processed, but is not returning any content"},
    {205, "Reset Content", "The request has been successfully processed, but is not returning any content, and requires that the requester reset the document view"},
    {206, "Partial Content", "The server is delivering only part of the resource due to a range header sent by the client"},
    {207, "Multi-Status", "The message body that follows is an XML message and can contain a number of separate response codes, depending on how many sub-requests were made."},
    {208, "Already Reported", "The members of a DAV binding have already been enumerated in a previous reply to this request, and are not being included again."},
    {226, "IM Used", "The server has fulfilled a request for the resource, and the response is a representation of the result of one or more instance-manipulations applied to the current instance."},
    {300, "Multiple Choices", "Indicates multiple options for the resource that the client may follow."},
    {301, "Moved Permanently", "This and all future requests should be directed to the given URI."},
    {302, "Found", "resource found"},
    {303, "See Other", "The response to the request can be found under another URI using a GET method."},
    {304, "Not Modified", "Indicates that the resource has not been modified since the version specified by the request headers"},
    {305, "Use Proxy", "The requested resource is only available through a proxy"},
    {306, "Switch Proxy", "Subsequent requests should use the specified proxy."},
    {307, "Temporary Redirect", "In this case, the request should be repeated with another URI; however, future requests should still use the original URI."},
    {308, "Permanent Redirect", "The request, and all future requests should be repeated using another URI."},
    {400, "Bad Request", "The request cannot be fulfilled due to bad syntax"},
    {401, "Unauthorized", "Authentication required"},
    {402, "Payment Required", "used as part of some form of digital cash or micropayment scheme"},
    {403, "Forbidden", "The request was a valid request, but the server is refusing to respond to it."},
    {404, "Not Found", "The requested page could not be found but may be available again in the future"},
    {405, "Method Not Allowed", "A request was made of a page using a request method not supported by that page"},
    {406, "Not Acceptable", "The requested resource is only capable of generating content not acceptable according to the Accept headers sent in the request."},
    {407, "Proxy Authentication Required", "The client must first authenticate itself with the proxy."},
    {408, "Request Timeout", "The server timed out waiting for the request"},
    {409, "Conflict", "Indicates that the request could not be processed because of conflict in the request, such as an edit conflict in the case of multiple updates."},
    {410, "Gone", "Indicates that the resource requested is no longer available and will not be available again."},
    {411, "Length Required", "The request did not specify the length of its content, which is required by the requested resource."},
    {412, "Precondition Failed", "The server does not meet one of the preconditions that the requester put on the request."},
    {413, "Payload Too Large", "The request is larger than the server is willing or able to process.Called \"Request Entity Too Large\" previously."},
    {414, "Request-URI Too Long", "The URI provided was too long for the server to process."},
    {415, "Unsupported Media Type", "The request entity has a media type which the server or resource does not support."},
    {416, "Requested Range Not Satisfiable", "The client has asked for a portion of the file(byte serving), but the server cannot supply that portion"},
    {417, "Expectation Failed", ""},
    {418, "I'm a teapot", "The server cannot meet the requirements of the Expect request-header field."},
    {419, "Authentication Timeout", "Not a part of the HTTP standard, 419 Authentication Timeout denotes that previously valid authentication has expired."},
    {420, "Method Failure", "to be used when a method failed"},
    {421, "Misdirected Request", "The request was directed at a server that is not able to produce a response"},
    {422, "Unprocessable Entity", "The request was well-formed but was unable to be followed due to semantic errors"},
    {423, "Locked", "The resource that is being accessed is locked."},
    {424, "Failed Dependency", "The request failed due to failure of a previous request"},
    {426, "Upgrade Required", "The client should switch to a different protocol such as TLS/1.0, given in the Upgrade header field."},
    {428, "Precondition Required", "The origin server requires the request to be conditional"},
    {429, "Too Many Requests", "The user has sent too many requests in a given amount of time."},
    {431, "Request Header Fields Too Large", "Either an individual header field, or all the header fields collectively, are too large."},
    {440, "Login Timeout", "A Microsoft extension.Indicates that your session has expired."},
    {444, "No Response", "Used in Nginx logs to indicate that the server has returned no information to the client and closed the connection."},
    {449, "Retry With", "The request should be retried after performing the appropriate action"},
    {450, "Blocked by Windows Parental Controls", "This error is given when Windows Parental Controls are turned on and are blocking access to the given webpage"},
    {451, "Unavailable For Legal Reasons", "Defined in the internet draft \"A New HTTP Status Code for Legally-restricted Resources\"."},
    {494, "Request Header Too Large", "Nginx internal code similar to 431 but it was introduced earlier in version 0.9.4 (on January 21, 2011)"},
    {495, "Cert Error", "Nginx internal code used when SSL client certificate error occurred to distinguish it from 4XX in a log and an error page redirection."},
    {496, "No Cert", "Nginx internal code used when client didn't provide certificate to distinguish it from 4XX in a log and an error page redirection."},
    {497, "HTTP to HTTPS", "The plain HTTP requests that are sent to HTTPS port."},
    {498, "Token expired/invalid", "Indicates an expired or otherwise invalid token."},
    {499, "Client Closed Request", "Used in Nginx logs to indicate when the connection has been closed by client while the server is still processing its request"},
    {500, "Internal Server Error", "A generic error message, given when no more specific message is suitable"},
    {501, "Not Implemented", "The server either does not recognize the request method, or it lacks the ability to fulfill the request."},
    {502, "Bad Gateway", "The server was acting as a gateway or proxy and received an invalid response from the upstream server."},
    {503, "Service Unavailable", "The server is currently unavailable(because it is overloaded or down for maintenance)."},
    {504, "Gateway Timeout", "The server was acting as a gateway or proxy and did not receive a timely response from the upstream server."},
    {505, "HTTP Version Not Supported", "The server does not support the HTTP protocol version used in the request."},
    {506, "Variant Also Negotiates", "Transparent content negotiation for the request results in a circular reference."},
    {507, "Insufficient Storage", "The server is unable to store the representation needed to complete the request."},
    {508, "Loop Detected", "The server detected an infinite loop while processing the request."},
    {509, "Bandwidth Limit Exceeded", "This status code is not specified in any RFCs."},
    {510, "Not Extended", "Further extensions to the request are required for the server to fulfil it."},
    {511, "Network Authentication Required", "The client needs to authenticate to gain network access."},
    {520, "Unknown Error", "These error is essentially a \"catch - all\" response for when the server returns something unexpected"},
    {521, "Server close", "The server close connection without response"},
    {522, "Origin Connection Time-out", "CloudFlare's reverse proxies to signal that a server connection timed out."},
    {598, "Network read timeout error", "Microsoft HTTP proxies to signal a network read timeout behind the proxy to a client in front of the proxy."},
    {599, "Network connect timeout error", "Microsoft HTTP proxies to signal a network connect timeout behind the proxy to a client in front of the proxy."},
};

}  // namespace

// Measures both texts once, so that a reader of an entry need not call strlen for each answer:
// "Not Found" gives a reasonLength of 9. The lengths are taken from the parameters and not from
// the members, so the result does not depend on the order in which the members are declared. Both
// arguments must be null-terminated strings.
HTTP_SD_s::HTTP_SD_s(const char* r, const char* d)
    : reason(r), reasonLength(std::strlen(r)), description(d), descriptionLength(std::strlen(d)) {}

// The fallback is made first and kept outside the container, so a walk over the entries doesn't
// meet it and no code can replace it through add.
HTTP_Status_t::HTTP_Status_t() : m_default(new HTTP_SD_s("Unknow status", "server unknown status")) {
  // Since the codes in the rows are distinct, each call here takes the inserting branch of add.
  for (const StatusRow& row : kStatusRows) add(row.code, row.reason, row.description);
}

// Ends the life of every pointer get has handed out, the fallback included, so no caller may hold
// one beyond this object.
HTTP_Status_t::~HTTP_Status_t() {
  // Needs its own delete, as the loop below reaches only what add stored.
  delete m_default;
  // Each add allocates a fresh object and stores it under one code, so no pointer is met twice
  // here. The container is left holding dead pointers, which is harmless because its own teardown
  // doesn't follow them.
  for (auto& entry : *this) delete entry.second;
}

// Sets the texts for a code, new or already present. Calling it with 404 after construction leaves
// a single entry for 404, with the new texts and newly measured lengths.
void HTTP_Status_t::add(int32_t code, const char* reason, const char* description) {
  // Built before the container is touched: if the allocation throws, the old entry is still in
  // place and usable.
  HTTP_SD_s* entry = new HTTP_SD_s(reason, description);
  auto it = find(code);
  if (it != end()) {
    // The container holds plain pointers and frees nothing on overwrite, so the old entry must go
    // here. A pointer that get returned earlier for this code is dead from now on; look it up
    // again after an add.
    delete it->second;
    it->second = entry;
  } else {
    emplace(code, entry);
  }
}

// Lends an entry that stays the table's property: the caller must not delete it, and may use it
// until the table is destroyed or add replaces that code.
const HTTP_SD_s* HTTP_Status_t::get(int32_t code) const {
  // Uses find because it leaves the container as it was: asking for an unknown code adds no entry.
  auto it = find(code);
  // 404 yields the entry with "Not Found"; 299 has no row, so unless one was added it yields
  // m_default, whose reason is 13 characters long. A caller can't tell an unknown code by a null
  // check.
  return it != end() ? it->second : m_default;
}

}  // namespace Tessaro
