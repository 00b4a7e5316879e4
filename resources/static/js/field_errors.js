// Messages shown next to the field they concern. The message element is linked to the field
// through aria-describedby and the field is marked aria-invalid, so screen readers announce it.

function describedBy(field) {
  return (field.getAttribute("aria-describedby") || "").split(/\s+/).filter(Boolean);
}

// Shows `message` in `box` (an element near `field`) and marks the field. Either may be absent.
export function showFieldError(field, box, message) {
  if (box) {
    box.textContent = message;
    box.hidden = false;
    if (!box.id) box.id = `err-${Math.random().toString(36).slice(2, 10)}`;
    box.setAttribute("role", "alert");
  }
  if (field) {
    field.setAttribute("aria-invalid", "true");
    if (box) {
      const ids = describedBy(field);
      if (!ids.includes(box.id)) field.setAttribute("aria-describedby", [...ids, box.id].join(" "));
    }
  }
}

// Removes every message and mark inside `root`.
export function clearFieldErrors(root) {
  for (const box of root.querySelectorAll(".field-error")) {
    box.textContent = "";
    box.hidden = true;
    for (const field of root.querySelectorAll(`[aria-describedby~="${box.id}"]`)) {
      const ids = describedBy(field).filter((id) => id !== box.id);
      if (ids.length) field.setAttribute("aria-describedby", ids.join(" "));
      else field.removeAttribute("aria-describedby");
    }
  }
  for (const field of root.querySelectorAll("[aria-invalid]")) field.removeAttribute("aria-invalid");
}
