// Sends a sign-in or registration form as an ordinary form post (with its
// CSRF token) and shows the server's answer: {code, msg, url}. Code 2 asks
// for the second step of a sign-in: the code field is shown and the form is
// sent again with it. The form's data-failed and data-unavailable give the
// texts for a refusal without one and for a server that does not answer (in
// the page's language).
(function () {
  "use strict";
  document.querySelectorAll("form[data-json-form]").forEach(function (form) {
    var message = form.querySelector(".message");
    var button = form.querySelector("button[type=submit]");
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      message.textContent = "";
      message.className = "message";
      button.disabled = true;
      fetch(form.action, {
        method: "POST",
        body: new FormData(form),
        credentials: "same-origin",
        headers: { "X-Requested-With": "XMLHttpRequest" }
      })
        .then(function (response) {
          // A refusal that says why (too many sign-ins: 429 with a JSON
          // text, the server's {code, msg} or the nginx site's {error}) is shown.
          var refusal = response.status === 429 && (response.headers.get("Content-Type") || "").indexOf("json") >= 0;
          if (!response.ok && !refusal) { throw new Error("HTTP " + response.status); }
          return response.json();
        })
        .then(function (reply) {
          if (reply.code === 1) {
            message.className = "message ok";
            message.textContent = reply.msg || form.getAttribute("data-success") || "";
            var next = reply.url || form.getAttribute("data-next");
            if (next) { setTimeout(function () { window.location.assign(next); }, reply.url ? 0 : 600); }
          } else if (reply.code === 2) {
            var step = form.querySelector("[data-second-step]");
            var code = step.querySelector("input");
            step.hidden = false;
            code.required = true;
            code.focus();
            message.className = "message ok";
            message.textContent = reply.msg;
          } else {
            message.className = "message error";
            message.textContent = reply.msg || reply.error || form.getAttribute("data-failed");
          }
        })
        .catch(function () {
          message.className = "message error";
          message.textContent = form.getAttribute("data-unavailable");
        })
        .then(function () { button.disabled = false; });
    });
  });
})();
